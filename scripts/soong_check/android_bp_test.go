// Loads the repository's Android.bp into Soong's own cc test harness, the
// way a device tree's build would analyse it: every module type, property,
// dependency and source path is checked, and any error fails the test.
//
// The platform's libraries that the modules link (liblog, libcutils,
// libcrypto, GoogleTest) are declared here as empty stand-ins, and the repository's
// files make up the harness's file system, so a source that does not
// exist is an error as it is in a tree.
//
//	go test ./scripts/soong_check -args -source <repository>
package soongcheck

import (
	"flag"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"
	"unsafe"

	"github.com/google/blueprint/proptools"

	"android/soong/android"
	"android/soong/cc"
)

// The platform's modules that Android.bp names, as the harness needs them.
const platformStandIns = `
cc_library {
    name: "liblog",
    vendor_available: true,
    srcs: [],
}

cc_library {
    name: "libcutils",
    vendor_available: true,
    srcs: [],
}

cc_library {
    name: "libcrypto",
    vendor_available: true,
    srcs: [],
}

cc_library_static {
    name: "libgtest",
    vendor_available: true,
    srcs: [],
}

cc_library_static {
    name: "libgtest_main",
    vendor_available: true,
    srcs: [],
}

cc_library_static {
    name: "libgtest_isolated_main",
    vendor_available: true,
    srcs: [],
}

cc_library_static {
    name: "libgmock",
    vendor_available: true,
    srcs: [],
}

license_kind {
    name: "legacy_proprietary",
}
`

// A flag, not the environment: Soong clears the environment when it loads.
var source = flag.String("source", "../..", "the repository whose Android.bp is analysed")

func sourceDir(t *testing.T) string {
	abs, err := filepath.Abs(*source)
	if err != nil {
		t.Fatal(err)
	}
	return abs
}

// The repository's files, less its build trees and its Android.bp (which
// the harness gets together with the stand-ins).
func repositoryFiles(t *testing.T, root string) map[string][]byte {
	files := map[string][]byte{}
	err := filepath.Walk(root, func(path string, info os.FileInfo, err error) error {
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(root, path)
		if info.IsDir() {
			if rel != "." && (strings.HasPrefix(info.Name(), ".") || strings.HasPrefix(info.Name(), "build")) {
				return filepath.SkipDir
			}
			return nil
		}
		if rel == "Android.bp" || !info.Mode().IsRegular() {
			return nil
		}
		data, err := os.ReadFile(path)
		files[rel] = data
		return err
	})
	if err != nil {
		t.Fatal(err)
	}
	// Files that the harness's own modules (the NDK's libraries) name.
	for _, name := range []string{"libc.map.txt", "libm.map.txt", "libdl.map.txt",
		"prebuilts/ndk/current/sources/cxx-stl/llvm-libc++/libs/README"} {
		files[name] = nil
	}
	return files
}

// The harness lets paths that do not exist pass, for tests that name files
// they never write; a tree does not, and neither does this check.
func requireExistingPaths(config android.Config) {
	inner := reflect.ValueOf(&config).Elem().Field(0).Elem()
	field := inner.FieldByName("testAllowNonExistentPaths")
	reflect.NewAt(field.Type(), unsafe.Pointer(field.UnsafeAddr())).Elem().SetBool(false)
}

func analyse(t *testing.T, androidBp string) []error {
	root := sourceDir(t)
	buildDir := t.TempDir()
	config := cc.TestConfig(buildDir, android.Android, nil, androidBp+platformStandIns,
		repositoryFiles(t, root))
	config.TestProductVariables.DeviceVndkVersion = proptools.StringPtr("current")
	config.TestProductVariables.Platform_vndk_version = proptools.StringPtr("VER")
	requireExistingPaths(config)

	ctx := cc.CreateTestContext()
	registerLicenseTypes(ctx)
	ctx.Register(config)
	if _, errs := ctx.ParseFileList(".", []string{"Android.bp"}); len(errs) > 0 {
		return errs
	}
	_, errs := ctx.PrepareBuildActions(config)
	return errs
}

func readAndroidBp(t *testing.T) string {
	data, err := os.ReadFile(filepath.Join(sourceDir(t), "Android.bp"))
	if err != nil {
		t.Fatal(err)
	}
	return string(data)
}

func TestAndroidBpHasNoErrors(t *testing.T) {
	for _, err := range analyse(t, readAndroidBp(t)) {
		t.Error(err)
	}
}

// The check itself: each fault below, put into the real Android.bp, must
// be reported.
func TestAndroidBpFaultsAreCaught(t *testing.T) {
	faults := []struct {
		name, from, to, want string
	}{
		{"wrong property", `cpp_std: "c++17",`, `cpp_standard: "c++17",`,
			`unrecognized property "cpp_standard"`},
		{"missing module", `        "libzub_file_agent_sys_emulated",`,
			`        "libzub_file_agent_sys_emulatd",`,
			`depends on undefined module "libzub_file_agent_sys_emulatd"`},
		{"missing source", `"src/exports.map"`, `"src/export.map"`,
			`src/export.map`},
		{"unknown license kind", `"legacy_proprietary"`, `"legacy_proprietory"`,
			`depends on undefined module "legacy_proprietory"`},
	}
	original := readAndroidBp(t)
	for _, fault := range faults {
		t.Run(fault.name, func(t *testing.T) {
			if !strings.Contains(original, fault.from) {
				t.Fatalf("Android.bp no longer contains %q", fault.from)
			}
			errs := analyse(t, strings.Replace(original, fault.from, fault.to, 1))
			for _, err := range errs {
				if strings.Contains(err.Error(), fault.want) {
					return
				}
			}
			t.Errorf("no error mentions %q; errors: %v", fault.want, errs)
		})
	}
}
