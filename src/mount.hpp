// The selected parts of an image as read-only files of a FUSE mount, made
// with libfuse3 before the run is confined and served after.
#pragma once

#include "seek_index.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One file of the mount: a part, by the image's bytes [at, at + size).
struct MountFile {
	std::string name;
	uint64_t at, size;
};

struct Mount;
struct MountDeleter {
	void operator()(Mount *m) const;
};
using MountPtr = std::unique_ptr<Mount, MountDeleter>;

// Whether name may be a file of the mount: not empty, ".", "..", "-", nor
// holding a '/'.
bool mount_name_ok(const std::string &name);

// Mounts an empty file system on dir, which must be an empty directory the
// run may write to; unless foreground, the process then detaches: the
// command returns, with the run's status, once mount_serve has begun or the
// run has ended. Each mount is removed by fusermount3 once the process
// ends, however it ends (a confined run cannot unmount). Null, having said
// why in one line, where the mount cannot be made.
MountPtr mount_make(const char *dir, bool foreground);

// Serves files, each read through index, until the file system is
// unmounted. The report on standard output must be whole before: a
// detached run lets go of it here, and the command it left ends with
// status. Returns the run's status: status, or 1 where serving failed.
int mount_serve(Mount &m, std::vector<MountFile> files, SeekIndex &index, int status);
