// sandbox_filter_gen ARCH: writes, as a C++ header on standard output, the
// seccomp filter a confined run loads on ARCH (libseccomp's name for it)
// and the names of the system calls it may refuse. Made with libseccomp on
// the build machine, for the architecture being built for: building the
// filter at every start, with libseccomp loaded for it, made a listing take
// half again as long, and a cross build has no target machine to run on.
#include "sandbox_rules.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// A call and the architectures that do not have it, on purpose: the 64-bit
// ones have no 32-bit variants, and the newer ones none of the calls their
// libc makes with a newer one.
struct Call {
	const char *name;
	const char *absent; // libseccomp's names, each followed by a blank
};

#define ABSENT_64 "x86_64 aarch64 ppc64le s390x riscv64 mipsel64 "

// The calls a run makes once set up, every thread's and the libraries'
// included, with no condition on their arguments (those on descriptors
// are in argument_rules): the whole test suite, run
// confined under strace on x86_64, made none outside this list and the
// rules below, and the variants are those the same C library makes on the
// other architectures.
static const Call allowed[] = {
    {"close", ""},
    // fstat, as the C library makes it: a metadata read, which Landlock
    // does not govern either.
    {"fstat", ""},
    {"newfstatat", "x86 arm "},
    {"fstat64", ABSENT_64},
    {"fstatat64", ABSENT_64},
    {"statx", ""},
    {"fadvise64", "arm "},
    {"fadvise64_64", ABSENT_64 "arm "},
    {"arm_fadvise64_64", ABSENT_64 "x86 "},
    {"memfd_create", ""}, // kept bytes for naming, and tables read from a copy
    {"mmap", "arm "},
    {"mmap2", ABSENT_64},
    {"munmap", ""},
    {"mremap", ""}, // realloc of a large block
    {"mprotect", ""},
    {"madvise", ""},
    {"brk", ""},
    {"futex", ""},
    {"futex_time64", ABSENT_64},
    {"set_robust_list", ""},
    {"rseq", ""},
    {"exit", ""},
    {"exit_group", ""},
    {"rt_sigaction", ""},
    {"rt_sigprocmask", ""},
    {"rt_sigreturn", ""},
    {"sigreturn", "x86_64 aarch64 riscv64 mipsel64 "}, // from a handler without SA_SIGINFO
    {"rt_sigtimedwait", ""},                           // interrupts passed on by a thread
    {"rt_sigtimedwait_time64", ABSENT_64},
    {"getpid", ""},
    {"gettid", ""},
    {"poll", "aarch64 riscv64 "},
    {"ppoll", ""},
    {"ppoll_time64", ABSENT_64},
    {"sysinfo", ""}, // liblzma: how much memory its threads may take
    {"clock_gettime", ""},
    {"clock_gettime64", ABSENT_64},
    {"gettimeofday", ""},
    {"clock_nanosleep", ""},
    {"clock_nanosleep_time64", ABSENT_64},
    {"restart_syscall", ""},
};

static uint32_t target;

[[noreturn]] static void fail(const char *what, const char *why)
{
	fprintf(stderr, "sandbox_filter_gen: %s: %s\n", what, why);
	exit(1);
}

static bool absent_here(const char *absent)
{
	for (const char *p = absent; *p;) {
		const char *end = strchr(p, ' ');
		if (seccomp_arch_resolve_name(std::string(p, end).c_str()) == target)
			return true;
		p = end + 1;
	}
	return false;
}

// The call's number as libseccomp takes it (the build machine's, or its own
// for a call the build machine lacks), checked against what the target is
// said to have. Returns -1 for a call absent there on purpose.
static int call(const Call &c)
{
	// A number below -1 is libseccomp's for a call the target lacks, but
	// for the socket calls an architecture multiplexes (as socketcall),
	// which it makes rules for either way.
	int nr = seccomp_syscall_resolve_name_arch(target, c.name);
	bool here = nr >= 0 || (nr <= __PNR_socket && nr >= __PNR_sendmmsg);
	if (here == absent_here(c.absent))
		fail(c.name, here ? "is there, though listed as absent"
		                  : "is not there, nor listed as absent");
	return here ? seccomp_syscall_resolve_name(c.name) : -1;
}

static void rule(scmp_filter_ctx ctx, uint32_t action, const Call &c,
                 std::vector<scmp_arg_cmp> args = {})
{
	int nr = call(c);
	if (nr == -1)
		return;
	if (int r = seccomp_rule_add_array(ctx, action, nr, unsigned(args.size()), args.data()))
		fail(c.name, strerror(-r));
}

static scmp_arg_cmp eq(unsigned arg, uint64_t v) { return {arg, SCMP_CMP_EQ, v, 0}; }

static scmp_arg_cmp masked(unsigned arg, uint64_t mask, uint64_t v)
{
	return {arg, SCMP_CMP_MASKED_EQ, mask, v};
}

// A descriptor is an unsigned int to the kernel, and bits above are ignored:
// compared as 64 bits, high bits set would pass for another descriptor.
static scmp_arg_cmp fd_is(unsigned arg, uint32_t fd) { return masked(arg, 0xffffffff, fd); }

// The run's own descriptors, 3 and up, as ranges of the low 32 bits (one
// rule can compare an argument once).
static std::vector<scmp_arg_cmp> own(unsigned arg)
{
	std::vector<scmp_arg_cmp> ranges = {fd_is(arg, 3)};
	for (int k = 2; k < sandbox_own_bits; k++)
		ranges.push_back(
		    masked(arg, 0xffffffff & ~((uint64_t(1) << k) - 1), uint64_t(1) << k));
	return ranges;
}

// A rule for each choice of one comparison from each list, and of the rest.
static void rules(scmp_filter_ctx ctx, uint32_t action, const Call &c,
                  const std::vector<std::vector<scmp_arg_cmp>> &choices,
                  std::vector<scmp_arg_cmp> chosen = {})
{
	if (chosen.size() == choices.size())
		return rule(ctx, action, c, chosen);
	for (const scmp_arg_cmp &one : choices[chosen.size()]) {
		chosen.push_back(one);
		rules(ctx, action, c, choices, chosen);
		chosen.pop_back();
	}
}

static std::vector<scmp_arg_cmp> plus(std::vector<scmp_arg_cmp> a, std::vector<scmp_arg_cmp> b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Names of the ioctl requests, in the markers' order.
#define IOCTL_NAME(name, why) #name,
static const char *const ioctl_names[] = {SANDBOX_IOCTLS(IOCTL_NAME)};

// What may be read, written, positioned and copied: the run's own
// descriptors; standard input, which is the image or /dev/null; standard
// output and error written as a report goes, and standard output
// positioned, cut and copied to only where a part goes there. Nothing a
// run shares with its caller can be moved (a read of 1 or 2 would also
// take a terminal's keys) or have its flags changed (O_APPEND,
// O_NONBLOCK); reading at an offset moves nothing, and is left free.
static void descriptor_rules(scmp_filter_ctx ctx)
{
	const uint32_t allow = SCMP_ACT_ALLOW;
	std::vector<scmp_arg_cmp> source = plus(own(0), {fd_is(0, 0)});
	rules(ctx, allow, {"read", ""}, {source});
	rule(ctx, allow, {"pread64", ""});
	rules(ctx, allow, {"write", ""}, {plus(own(0), {fd_is(0, 1), fd_is(0, 2)})});
	rules(ctx, allow, {"pwrite64", ""}, {plus(own(0), {fd_is(0, marker_stdout_fd)})});
	Call seek = {"lseek", ""}, seek_far = {"_llseek", "x86_64 aarch64 s390x riscv64 mipsel64 "};
	for (const Call &c : {seek, seek_far})
		rules(ctx, allow, c, {plus(source, {fd_is(0, marker_stdout_fd)})});
	// Where standard output and error stand may be asked: that moves neither.
	rules(ctx, allow, seek, {{fd_is(0, 1), fd_is(0, 2)}, {eq(1, 0)}, {eq(2, SEEK_CUR)}});
	rules(ctx, allow, seek_far,
	      {{fd_is(0, 1), fd_is(0, 2)}, {eq(1, 0)}, {eq(2, 0)}, {eq(4, SEEK_CUR)}});
	// Copies go to a destination, or to standard output where a part goes
	// there, at its own position unless it may be cut to length; they read
	// at an offset, which moves nothing.
	scmp_arg_cmp block = masked(0, 0xffffffff & marker_block_mask, marker_block_base);
	scmp_arg_cmp read_at = {2, SCMP_CMP_NE, 0, 0};
	for (const Call &c : {Call{"sendfile", ""}, Call{"sendfile64", ABSENT_64}})
		rules(ctx, allow, c, {{block, fd_is(0, marker_stdout_part)}, {read_at}});
	block.arg = 2, read_at.arg = 1;
	Call copy = {"copy_file_range", ""};
	rules(ctx, allow, copy, {{read_at}, {block, fd_is(2, marker_stdout_fd)}});
	rules(ctx, allow, copy, {{read_at}, {fd_is(2, marker_stdout_part)}, {eq(3, 0)}});
	// Only the destinations' files, and standard output where a part goes
	// to it, may be emptied or cut to length: not a log a run was given.
	block.arg = 0;
	for (const Call &c : {Call{"ftruncate", ""}, Call{"ftruncate64", ABSENT_64}})
		rules(ctx, allow, c, {{block, eq(0, marker_stdout_fd)}});
	// The channel a decoded image goes through, made before, is shut to
	// stop its feed. (On some architectures the C library makes this call
	// through socketcall, whose arguments a filter cannot see: libseccomp
	// allows that call for shutdown alone.)
	rules(ctx, allow, {"shutdown", ""}, {own(0)});
	// Opening: see marker_open_errno. A library that looks for a file is
	// told what Landlock would tell it, where a trap would cost it a part;
	// and no pipe the run holds (its helper's, standard output) can be
	// opened again through /proc, which Landlock does not govern.
	rule(ctx, SCMP_ACT_ERRNO(marker_open_errno), {"openat", ""});
	// What libfuse's loop adds in a mounted run, found with strace over the
	// mount tests: replies written with writev, or spliced from the image
	// through a pipe of each thread's own, their headers put in by vmsplice;
	// all of it into what the run holds (the image may be standard input).
	rules(ctx, allow, {"writev", ""}, {plus(own(0), {fd_is(0, 1), fd_is(0, 2)})});
	rule(ctx, allow, {"pipe2", ""});
	rules(ctx, allow, {"splice", ""}, {source, own(2)});
	rules(ctx, allow, {"vmsplice", ""}, {own(0)});
}

// The calls allowed only with some arguments.
static void argument_rules(scmp_filter_ctx ctx)
{
	const uint32_t allow = SCMP_ACT_ALLOW;
	descriptor_rules(ctx);
	// fcntl: flags read; pipes widened; status flags set on its own
	// descriptors alone (never O_ASYNC, which would make the kernel signal
	// whoever F_SETOWN names); and its own copied, as a destination is to
	// be closed to learn how its writing went (a copy of 1 would be its own
	// to change). No owner, signal or lease to be set.
	for (const Call &c : {Call{"fcntl", ""}, Call{"fcntl64", ABSENT_64}}) {
		for (unsigned cmd : {F_GETFD, F_GETFL, F_GETPIPE_SZ, F_SETPIPE_SZ})
			rule(ctx, allow, c, {eq(1, cmd)});
		rules(ctx, allow, c, {own(0), {eq(1, F_SETFL)}, {masked(2, marker_async, 0)}});
		rules(ctx, allow, c, {own(0), {eq(1, F_DUPFD_CLOEXEC)}});
	}
	// The requests runs make, on the low 32 bits the kernel reads.
	for (uint32_t k = 0; k < sizeof ioctl_names / sizeof *ioctl_names; k++)
		rule(ctx, allow, {"ioctl", ""}, {masked(1, 0xffffffff, marker_ioctl + k)});
	// Threads only: no new process, and clone3's flags are out of a
	// filter's reach: glibc then starts threads with clone.
	rule(ctx, allow, {"clone", ""}, {masked(0, CLONE_THREAD, CLONE_THREAD)});
	rule(ctx, SCMP_ACT_ERRNO(ENOSYS), {"clone3", ""});
	// Signals to itself alone: an interrupt is passed on, then taken again.
	rule(ctx, allow, {"kill", ""}, {eq(0, marker_own_pid)});
	rule(ctx, allow, {"tgkill", ""}, {eq(0, marker_own_pid)});
	// liblzma asks how many CPUs it may use; nothing is set.
	rule(ctx, allow, {"sched_getaffinity", ""}, {eq(0, 0)});
	rule(ctx, allow, {"sched_getaffinity", ""}, {eq(0, marker_own_pid)});
	// The run waits for its helper, which removes files made but not reached.
	rule(ctx, allow, {"wait4", ""}, {eq(0, marker_helper_pid)});
}

// The calls of the helper that removes what a run made but never reached,
// once it holds what it needs: it waits, reads what the run says, and
// looks at, leases and removes the files it holds. read and write go
// anywhere: it holds nothing it could harm with them.
static const Call helper_calls[] = {
    {"read", ""},
    {"write", ""},
    {"close", ""},
    {"fstat", ""},
    {"newfstatat", "x86 arm "},
    {"fstat64", ABSENT_64},
    {"fstatat64", ABSENT_64},
    {"statx", ""},
    {"unlinkat", ""},
    {"poll", "aarch64 riscv64 "},
    {"ppoll", ""},
    {"ppoll_time64", ABSENT_64},
    {"rt_sigaction", ""},
    {"rt_sigprocmask", ""},
    {"rt_sigreturn", ""},
    {"sigreturn", "x86_64 aarch64 riscv64 mipsel64 "},
    {"restart_syscall", ""},
    {"getpid", ""},
    {"exit", ""},
    {"exit_group", ""},
};

static scmp_filter_ctx new_filter(uint32_t action, const char *arch)
{
	scmp_filter_ctx ctx = seccomp_init(action);
	if (!ctx)
		fail("seccomp_init", strerror(ENOMEM));
	if (seccomp_arch_native() != target &&
	    (seccomp_arch_remove(ctx, SCMP_ARCH_NATIVE) != 0 || seccomp_arch_add(ctx, target) != 0))
		fail(arch, "libseccomp cannot make a filter for it");
	// A list of the calls by priority, not libseccomp 2.5.4's binary tree:
	// the tree does not load an argument again where one rule's chain ends
	// and the next begins, and allowed lseek(1, 0, SEEK_SET) by comparing
	// the whence with the next rule's descriptor (checked() below).
	if (int r = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 1))
		fail("seccomp_attr_set", strerror(-r));
	return ctx;
}

// What the program answers to a call on the target, as the kernel runs it:
// the call's data laid out in the target's byte order.
static uint32_t answer(const std::vector<sock_filter> &program, int nr, std::vector<uint64_t> args)
{
	bool big = !(target & 0x40000000); // __AUDIT_ARCH_LE
	unsigned char data[64] = {};
	auto put = [&](size_t at, uint64_t v, int size) {
		for (int i = 0; i < size; i++)
			data[at + size_t(i)] = uint8_t(v >> 8 * (big ? size - 1 - i : i));
	};
	put(0, uint32_t(nr), 4);
	put(4, target, 4);
	args.resize(6);
	for (size_t i = 0; i < 6; i++)
		put(16 + 8 * i, args[i], 8);
	uint32_t a = 0;
	for (size_t pc = 0; pc < program.size(); pc++) {
		const sock_filter &f = program[pc];
		uint32_t word = 0;
		switch (f.code) {
		case BPF_LD | BPF_W | BPF_ABS:
			for (int i = 0; i < 4; i++)
				word |= uint32_t(data[f.k + unsigned(i)]) << 8 * (big ? 3 - i : i);
			a = word;
			break;
		case BPF_ALU | BPF_AND | BPF_K:
			a &= f.k;
			break;
		case BPF_JMP | BPF_JA:
			pc += f.k;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
			pc += a == f.k ? f.jt : f.jf;
			break;
		case BPF_JMP | BPF_JGT | BPF_K:
			pc += a > f.k ? f.jt : f.jf;
			break;
		case BPF_JMP | BPF_JGE | BPF_K:
			pc += a >= f.k ? f.jt : f.jf;
			break;
		case BPF_JMP | BPF_JSET | BPF_K:
			pc += a & f.k ? f.jt : f.jf;
			break;
		case BPF_RET | BPF_K:
			return f.k;
		default:
			fail("checking the filter", "an instruction it does not know");
		}
	}
	fail("checking the filter", "it runs past its end");
}

// A call the filter must answer so, its markers left as they are (no part
// on standard output, no destinations), or put in (standard output taking a
// part, destinations at [64, 128)).
struct Probe {
	const char *call;
	std::vector<uint64_t> args;
	bool allowed, filled;
};

static std::vector<sock_filter> filled(std::vector<sock_filter> program)
{
	for (sock_filter &f : program)
		if (f.code == (BPF_JMP | BPF_JEQ | BPF_K) || f.code == (BPF_ALU | BPF_AND | BPF_K))
			f.k = f.k == marker_stdout_part  ? 1
			      : f.k == marker_block_mask ? ~uint32_t(63)
			      : f.k == marker_block_base ? 64
			                                 : f.k;
	return program;
}

// libseccomp's program is run on the calls whose answer matters most, for
// the target: a library's output is checked, not trusted.
static void checked(const std::vector<sock_filter> &program)
{
	const uint64_t high = uint64_t(1) << 32, set = SEEK_SET, cur = SEEK_CUR;
	bool wide = target & 0x80000000; // __AUDIT_ARCH_64BIT
	const Probe probes[] = {
	    {"read", {0}, true, false},
	    {"read", {1}, false, false},
	    {"read", {2}, false, false},
	    {"read", {3}, true, false},
	    {"read", {(1 << 19) + 7}, true, false},
	    {"read", {1 << 20}, false, false},
	    {"read", {wide ? high | 1 : 1}, false, false},
	    {"write", {1}, true, false},
	    {"write", {0}, false, false},
	    {"write", {6}, true, false},
	    {"pwrite64", {1}, false, false},
	    {"pwrite64", {6}, true, false},
	    {"lseek", {1, 0, set}, false, false},
	    {"lseek", {1, 0, cur}, true, false},
	    {"lseek", {2, 5, cur}, false, false},
	    {"lseek", {1, 0, set}, false, true},
	    {"lseek", {9, 0, set}, true, false},
	    {"_llseek", {1, 0, 0, 0, set}, false, false},
	    {"_llseek", {1, 0, 0, 0, cur}, true, false},
	    {"fcntl", {1, F_SETFL, 0}, false, false},
	    {"fcntl", {6, F_SETFL, 0}, true, false},
	    {"fcntl", {6, F_SETFL, O_ASYNC}, false, false},
	    {"fcntl", {1, F_GETFL}, true, false},
	    {"read", {0}, true, true},
	    {"pread64", {1}, true, false},
	    {"fcntl", {1, F_DUPFD_CLOEXEC, 0}, false, false},
	    {"fcntl", {5, F_DUPFD_CLOEXEC, 0}, true, false},
	    {"fcntl", {5, F_SETLEASE, F_WRLCK}, false, false},
	    {"ftruncate", {1}, false, true},
	    {"ftruncate", {5}, false, true},
	    {"ftruncate", {70}, true, true},
	    {"ftruncate", {70}, false, false},
	    {"copy_file_range", {0, 8, 1, 0}, false, false},
	    {"copy_file_range", {0, 8, 1, 0}, true, true},
	    {"copy_file_range", {0, 8, 1, 8}, false, true},
	    {"copy_file_range", {1, 0, 70, 8}, false, true},
	    {"copy_file_range", {1, 8, 70, 8}, true, true},
	    {"sendfile", {1, 0, 8}, false, false},
	    {"sendfile", {1, 0, 8}, true, true},
	    {"sendfile", {70, 2, 0}, false, true},
	    {"sendfile", {4, 5, 8}, false, true},
	    {"sendfile", {70, 5, 8}, true, true},
	    {"writev", {1}, true, false},
	    {"writev", {0}, false, false},
	    {"writev", {9}, true, false},
	    {"splice", {0, 0, 9, 0}, true, false},
	    {"splice", {9, 0, 1, 0}, false, false},
	    {"splice", {1, 0, 9, 0}, false, false},
	    {"splice", {2, 0, 9, 0}, false, false},
	    {"splice", {9, 0, 12, 0}, true, false},
	    {"splice", {9, 0, 2, 0}, false, false},
	    {"vmsplice", {1}, false, false},
	    {"vmsplice", {9}, true, false},
	};
	std::vector<sock_filter> with_markers = filled(program);
	for (const Probe &p : probes) {
		int nr = seccomp_syscall_resolve_name_arch(target, p.call);
		if (nr < 0)
			continue;
		uint32_t r = answer(p.filled ? with_markers : program, nr, p.args);
		if ((r == SCMP_ACT_ALLOW) != p.allowed)
			fail(p.call, p.allowed ? "refused by the filter made, though allowed"
			                       : "allowed by the filter made, though refused");
	}
}

// Prints the filter as the array name, and releases it; the run's checked
// first.
static void print_program(scmp_filter_ctx ctx, const char *name)
{
	int fd = memfd_create("filter", 0);
	if (fd < 0)
		fail("memfd_create", strerror(errno));
	if (int r = seccomp_export_bpf(ctx, fd))
		fail("seccomp_export_bpf", strerror(-r));
	std::vector<sock_filter> program(size_t(lseek(fd, 0, SEEK_END)) / sizeof(sock_filter));
	if (pread(fd, program.data(), program.size() * sizeof(sock_filter), 0) < 0)
		fail("pread", strerror(errno));
	close(fd);
	// libseccomp lays the program out for the target: the values printed
	// are the instructions', which the target's compiler lays out again.
	// (2.5.4 leaves some of its returns in the build machine's order: an
	// action only this filter's once turned.)
	const uint32_t actions[] = {SCMP_ACT_ALLOW,         SCMP_ACT_TRAP,
	                            SCMP_ACT_ERRNO(EPERM),  SCMP_ACT_ERRNO(ENOSYS),
	                            SCMP_ACT_ERRNO(EACCES), SCMP_ACT_ERRNO(marker_open_errno)};
	auto action = [&](uint32_t k) { return std::count(actions, std::end(actions), k) > 0; };
	if (bool(target & 0x40000000) != (BYTE_ORDER == LITTLE_ENDIAN))
		for (sock_filter &f : program) {
			f.code = __builtin_bswap16(f.code), f.k = __builtin_bswap32(f.k);
			if (f.code == (BPF_RET | BPF_K) && !action(f.k) &&
			    action(__builtin_bswap32(f.k)))
				f.k = __builtin_bswap32(f.k);
		}
	if (!strcmp(name, "sandbox_program"))
		checked(program);
	printf("static sock_filter %s[] = {\n", name);
	for (const sock_filter &f : program)
		printf("    {0x%x, %u, %u, 0x%x},\n", f.code, f.jt, f.jf, f.k);
	printf("};\n");
	seccomp_release(ctx);
}

int main(int argc, char **argv)
{
	if (argc != 2 || (target = seccomp_arch_resolve_name(argv[1])) == 0)
		fail(argc == 2 ? argv[1] : "usage", "sandbox_filter_gen ARCH (x86_64, x86, "
		                                    "aarch64, arm, ppc64le, s390x, riscv64, ...)");
	printf("// Made by sandbox_filter_gen for %s when the tool was built.\n", argv[1]);
	// Anything else traps: the run's handler makes it fail with EPERM, and
	// says which it was (or, where it cannot set a call's result, the
	// kernel answers EPERM itself).
	scmp_filter_ctx ctx = new_filter(SCMP_ACT_TRAP, argv[1]);
	for (const Call &c : allowed)
		rule(ctx, SCMP_ACT_ALLOW, c);
	argument_rules(ctx);
	print_program(ctx, "sandbox_program");
	// The helper has no handler to tell of a refusal: its calls just fail.
	ctx = new_filter(SCMP_ACT_ERRNO(EPERM), argv[1]);
	for (const Call &c : helper_calls)
		rule(ctx, SCMP_ACT_ALLOW, c);
	for (const Call &c : {Call{"fcntl", ""}, Call{"fcntl64", ABSENT_64}})
		for (unsigned cmd : {F_GETFD, F_GETLEASE, F_SETLEASE})
			rule(ctx, SCMP_ACT_ALLOW, c, {eq(1, cmd)});
	print_program(ctx, "helper_program");
	// Numbers run to 6000 on MIPS: only those the target has.
	printf("static const SandboxCall sandbox_calls[] = {\n");
	for (int nr = 0; nr < sandbox_most_calls; nr++)
		if (char *name = seccomp_syscall_resolve_num_arch(target, nr)) {
			printf("    {%d, \"%s\"},\n", nr, name);
			free(name);
		}
	printf("};\n");
	return 0;
}
