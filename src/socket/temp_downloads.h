// The temporary files that downloads into a directory write before they
// replace their result file: "<prefix><pid>.<n><suffix>", named after the
// process that writes them.
#pragma once

namespace zub::socket {

constexpr const char kTempDownloadPrefix[] = ".zub_download.";
constexpr const char kTempDownloadSuffix[] = ".tmp";

// Removes from dir (a device path; null is ignored) the regular temporary
// download files of processes that no longer run: a process killed during
// a download leaves its file behind, and nothing else ever removes it.
// Files of this process and of processes still running are kept.
void sweep_dead_temp_downloads(const char* dir);

}  // namespace zub::socket
