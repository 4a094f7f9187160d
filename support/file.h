// Reading a file whole: /proc and /sys files, the kernel's BTF, a setting.
#pragma once

#include <string>

#include "support/error.h"

namespace support {

// The whole of the file at path, read in-process through one close-on-exec
// descriptor (closed before returning), to its end; a read cut by a signal
// is retried. Meant for files that never block: /proc and /sys files, which
// report a size of 0 and are read to their end regardless, and regular
// files. Errors name the step and the path, with the system's text: "open
// /proc/net/dev: No such file or directory", "read /x: Is a directory";
// kind kSystem with the errno.
Result<std::string> ReadFile(const std::string& path);

}  // namespace support
