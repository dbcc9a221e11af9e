// What the seccomp filter lets a confined run do with its arguments: the
// values that are known only where the tool runs stand in the filter as
// markers, put in when it is loaded.
#pragma once

#include <cstdint>

// The ioctl requests runs make, each with why. Their numbers depend on the
// architecture (and TCGETS on its family), so the filter holds a marker for
// each, in this order, and the run puts in its own headers' value.
// clang-format off
#define SANDBOX_IOCTLS(F) \
	F(TCGETS, "isatty(), and stdio choosing its buffering, ask whether a stream is a terminal") \
	F(TIOCGWINSZ, "the progress line and --map fit the terminal's width") \
	F(BLKGETSIZE64, "libblkid, and the size of a card reader given as the image") \
	F(BLKGETSIZE, "libblkid, where BLKGETSIZE64 is not answered") \
	F(BLKSSZGET, "libblkid: the device's sector size") \
	F(BLKGETZONESZ, "libblkid: whether the device is zoned") \
	F(FDGETPRM, "libblkid: whether the device is a floppy") \
	F(CDROM_GET_CAPABILITY, "libblkid: whether the device is an optical drive") \
	F(CDROM_DRIVE_STATUS, "libblkid: whether an optical drive holds a disc") \
	F(CDROM_LAST_WRITTEN, "libblkid: where a written disc ends")
// clang-format on

// Markers, far from any system call number or flag: each is matched by
// value in the exported program and replaced as the filter is loaded.
constexpr uint32_t marker_own_pid = 0x7fff5eed;    // the run's process id
constexpr uint32_t marker_helper_pid = 0x7fff5eee; // the process that tidies up after the run
constexpr uint32_t marker_stdout_fd = 0x7fff5eef;  // standard output, where it may be cut to length
constexpr uint32_t marker_stdout_part = 0x7fff5ef0; // standard output, where a part goes to it
// The destinations' descriptors lie in one aligned block: fd & mask == base.
constexpr uint32_t marker_block_mask = 0x5eedffc0;
constexpr uint32_t marker_block_base = 0x5eed7e40;
constexpr uint32_t marker_async = 0x5eed2000; // O_ASYNC, which has other values elsewhere
constexpr uint32_t marker_ioctl = 0x5eed1000; // + the request's place in SANDBOX_IOCTLS
// The errno openat's rule answers with in the exported program: the rule
// becomes "allow" where destinations are opened as their parts come, and
// answers EACCES, as Landlock would, where no file is opened at all.
constexpr uint32_t marker_open_errno = 4000;

// Left as they are, the markers match nothing: no process id is above the
// kernel's limit (2^22) and no descriptor above the most it allows (2^30).

// Every descriptor a confined run holds above standard error is its own:
// what it inherited is closed, and it can open nothing shared after. They
// are told apart from 0, 1 and 2 by ranges, [3, 4) then [2^k, 2^k+1), on the
// low 32 bits the kernel reads, up to 2^20 (the kernel's default most): one
// higher is refused, as a foreign one is.
constexpr int sandbox_own_bits = 20;

// A system call of the target, by number and name, to tell of one refused.
struct SandboxCall {
	int nr;
	const char *name;
};

// Numbers of calls run to 6000 on MIPS.
constexpr int sandbox_most_calls = 8192;
