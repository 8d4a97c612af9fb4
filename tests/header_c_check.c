/* Compiled as C11: the public header is usable from plain C. */
#include "zub_file_agent.h"

_Static_assert(sizeof(FileAgent_ControlMsg) == 532, "control message is 532 bytes");
_Static_assert(sizeof(FileAgent_MetaHeader) == 61, "meta header is 61 bytes");

static void* on_result(void* result) {
    const FileAgent_Result* r = (const FileAgent_Result*)result;
    (void)strResultCode(r->resultCode);
    return NULL;
}

FileAgent_ResultCode zub_header_c_check(void) {
    FileAgent_InitParams init = {{0}, NULL, on_result};
    return zubfagent_initialize_sys_impl(&init);
}
