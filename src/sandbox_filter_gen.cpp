// sandbox_filter_gen ARCH: writes, as a C++ header on standard output, the
// seccomp filter a confined run loads on ARCH (libseccomp's name for it)
// and the names of the system calls it may refuse. Made with libseccomp on
// the build machine, for the architecture being built for: building the
// filter at every start, with libseccomp loaded for it, made a listing take
// half again as long, and a cross build has no target machine to run on.
#include "sandbox_rules.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// included, with no condition on their arguments: the whole test suite, run
// confined under strace on x86_64, made none outside this list and the
// rules below, and the variants are those the same C library makes on the
// other architectures.
static const Call allowed[] = {
    {"read", ""},
    {"write", ""},
    {"pread64", ""},
    {"pwrite64", ""},
    {"lseek", ""},
    {"_llseek", "x86_64 aarch64 s390x riscv64 mipsel64 "}, // lseek past 2 GiB on 32 bits
    {"close", ""},
    // fstat, as the C library makes it: a metadata read, which Landlock
    // does not govern either.
    {"fstat", ""},
    {"newfstatat", "x86 arm "},
    {"fstat64", ABSENT_64},
    {"fstatat64", ABSENT_64},
    {"statx", ""},
    // Landlock refuses every path: a library that looks for a file is told
    // so, where a trap would cost it a part.
    {"openat", ""},
    {"fadvise64", "arm "},
    {"fadvise64_64", ABSENT_64 "arm "},
    {"arm_fadvise64_64", ABSENT_64 "x86 "},
    {"copy_file_range", ""},
    {"sendfile", ""},
    {"sendfile64", ABSENT_64},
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
    // The channel a decoded image goes through, made before, is shut to
    // stop its feed. (On some architectures the C library makes this call
    // through socketcall, whose arguments a filter cannot see: libseccomp
    // allows that call for shutdown alone.)
    {"shutdown", ""},
    {"sysinfo", ""}, // liblzma: how much memory its threads may take
    {"clock_gettime", ""},
    {"clock_gettime64", ABSENT_64},
    {"gettimeofday", ""},
    {"clock_nanosleep", ""},
    {"clock_nanosleep_time64", ABSENT_64},
    {"restart_syscall", ""},
};

// What libfuse's loop adds in a mounted run, found with strace over the
// mount tests: replies written with writev, or spliced from the image
// through a pipe of each thread's own, their headers put in by vmsplice.
static const Call mount_calls[] = {
    {"writev", ""},
    {"pipe2", ""},
    {"splice", ""},
    {"vmsplice", ""},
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

// Names of the ioctl requests, in the markers' order.
#define IOCTL_NAME(name, why) #name,
static const char *const ioctl_names[] = {SANDBOX_IOCTLS(IOCTL_NAME)};

// The calls allowed only with some arguments.
static void argument_rules(scmp_filter_ctx ctx)
{
	const uint32_t allow = SCMP_ACT_ALLOW;
	// A descriptor is an unsigned int to the kernel, and bits above are
	// ignored: compared as 64 bits, high bits set only refuse the call.
	scmp_arg_cmp own_block =
	    masked(0, 0xffffffff00000000 | marker_block_mask, marker_block_base);
	// Only the destinations' files, and standard output where a part goes
	// to it, may be emptied or cut to length: not a log a run was given.
	for (const Call &c : {Call{"ftruncate", ""}, Call{"ftruncate64", ABSENT_64}}) {
		rule(ctx, allow, c, {own_block});
		rule(ctx, allow, c, {eq(0, marker_stdout_fd)});
	}
	// fcntl: flags read, status flags set (never O_ASYNC, which would make
	// the kernel signal whoever F_SETOWN names), pipes widened, and a
	// destination copied, to be closed to learn how its writing went: the
	// only copy of a descriptor a run makes, so that nothing else can be
	// moved into the destinations' block. No owner, signal or lease to be
	// set.
	for (const Call &c : {Call{"fcntl", ""}, Call{"fcntl64", ABSENT_64}}) {
		for (unsigned cmd : {F_GETFD, F_GETFL, F_GETPIPE_SZ, F_SETPIPE_SZ})
			rule(ctx, allow, c, {eq(1, cmd)});
		rule(ctx, allow, c, {eq(1, F_SETFL), masked(2, marker_async, 0)});
		rule(ctx, allow, c, {own_block, eq(1, F_DUPFD_CLOEXEC)});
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

int main(int argc, char **argv)
{
	if (argc != 2 || (target = seccomp_arch_resolve_name(argv[1])) == 0)
		fail(argc == 2 ? argv[1] : "usage", "sandbox_filter_gen ARCH (x86_64, x86, "
		                                    "aarch64, arm, ppc64le, s390x, riscv64, ...)");
	// Anything else traps: the run's handler makes it fail with EPERM, and
	// says which it was (or, where it cannot set a call's result, the
	// kernel answers EPERM itself).
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
	if (!ctx)
		fail("seccomp_init", strerror(ENOMEM));
	if (seccomp_arch_native() != target &&
	    (seccomp_arch_remove(ctx, SCMP_ARCH_NATIVE) != 0 || seccomp_arch_add(ctx, target) != 0))
		fail(argv[1], "libseccomp cannot make a filter for it");
	// A binary tree of the calls, not a list: the kernel took 290 µs to
	// load the list and 160 µs the tree, here, where a listing takes 1 ms.
	if (int r = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2))
		fail("seccomp_attr_set", strerror(-r));
	for (const Call &c : allowed)
		rule(ctx, SCMP_ACT_ALLOW, c);
	for (const Call &c : mount_calls)
		rule(ctx, SCMP_ACT_ALLOW, c);
	argument_rules(ctx);

	int fd = memfd_create("filter", 0);
	if (fd < 0)
		fail("memfd_create", strerror(errno));
	if (int r = seccomp_export_bpf(ctx, fd))
		fail("seccomp_export_bpf", strerror(-r));
	std::vector<sock_filter> program(size_t(lseek(fd, 0, SEEK_END)) / sizeof(sock_filter));
	if (pread(fd, program.data(), program.size() * sizeof(sock_filter), 0) < 0)
		fail("pread", strerror(errno));

	printf("// Made by sandbox_filter_gen for %s when the tool was built.\n", argv[1]);
	printf("static sock_filter sandbox_program[] = {\n");
	for (const sock_filter &f : program)
		printf("    {0x%x, %u, %u, 0x%x},\n", f.code, f.jt, f.jf, f.k);
	printf("};\n");
	// Numbers run to 6000 on MIPS: only those the target has.
	printf("static const SandboxCall sandbox_calls[] = {\n");
	for (int nr = 0; nr < sandbox_most_calls; nr++)
		if (char *name = seccomp_syscall_resolve_num_arch(target, nr)) {
			printf("    {%d, \"%s\"},\n", nr, name);
			free(name);
		}
	printf("};\n");
	seccomp_release(ctx);
	return 0;
}
