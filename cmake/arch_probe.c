/* Prints the machine name the kernel (or the emulator) reports, as uname -m. */
#include <stdio.h>
#include <sys/utsname.h>

int main(void) {
    struct utsname names;
    if (uname(&names) != 0) return 1;
    printf("%s\n", names.machine);
    return 0;
}
