// Writes, as a C++ header on standard output, the seccomp filter a confined
// run loads and the names of the system calls it may refuse. Made with
// libseccomp when the tool is built: building the filter at every start,
// with libseccomp loaded for it, made a listing take half again as long.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Stands for the run's own process id, set in the filter when it is loaded;
// far above any pid the kernel gives.
constexpr uint32_t own_pid = 0x7fff5eed;

// Stands for a trap in a rule libseccomp will not take one in; no errno has
// this number.
constexpr uint32_t trap_marker = 0xffe;

// The calls a run makes once set up, every thread's and the libraries'
// included: the whole test suite, run confined with each refusal logged,
// met none outside this list.
static const char *const allowed[] = {"read",
                                      "write",
                                      "readv",
                                      "writev",
                                      "pread64",
                                      "pwrite64",
                                      "lseek",
                                      "close",
                                      "fstat",
                                      "newfstatat",
                                      "statx",
                                      "stat",
                                      "lstat",
                                      "openat",
                                      "open",
                                      "fcntl",
                                      "dup",
                                      "dup2",
                                      "dup3",
                                      "ftruncate",
                                      "fallocate",
                                      "fsync",
                                      "fdatasync",
                                      "fadvise64",
                                      "copy_file_range",
                                      "sendfile",
                                      "splice",
                                      "memfd_create",
                                      "mmap",
                                      "munmap",
                                      "mremap",
                                      "mprotect",
                                      "madvise",
                                      "brk",
                                      "futex",
                                      "set_robust_list",
                                      "rseq",
                                      "exit",
                                      "exit_group",
                                      "rt_sigaction",
                                      "rt_sigprocmask",
                                      "rt_sigreturn",
                                      "rt_sigtimedwait",
                                      "sigaltstack",
                                      "getpid",
                                      "gettid",
                                      "poll",
                                      "ppoll",
                                      "shutdown",
                                      "setsockopt",
                                      "getsockopt",
                                      "sched_getaffinity",
                                      "sched_yield",
                                      "nanosleep",
                                      "clock_nanosleep",
                                      "clock_gettime",
                                      "gettimeofday",
                                      "getrandom",
                                      "sysinfo",
                                      "restart_syscall",
                                      "getrlimit",
                                      "prlimit64",
                                      "fstatfs",
                                      "uname",
                                      "getuid",
                                      "geteuid",
                                      "getgid",
                                      "getegid",
                                      "readlink",
                                      "getcwd",
                                      "mincore",
                                      "membarrier"};

static void fail(const char *what, int r)
{
	fprintf(stderr, "sandbox_filter_gen: %s: %s\n", what, strerror(-r));
	exit(1);
}

static void rule(scmp_filter_ctx ctx, uint32_t action, const char *name, unsigned n,
                 scmp_arg_cmp a = {0, SCMP_CMP_EQ, 0, 0})
{
	int nr = seccomp_syscall_resolve_name(name);
	if (nr == __NR_SCMP_ERROR)
		return; // not a call of this architecture
	int r = n ? seccomp_rule_add(ctx, action, nr, 1, a) : seccomp_rule_add(ctx, action, nr, 0);
	if (r != 0)
		fail(name, r);
}

int main()
{
	// Anything else traps: the run's handler makes it fail with EPERM, and
	// says which it was.
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
	if (!ctx)
		fail("seccomp_init", -ENOMEM);
	// A binary tree of the calls, not a list: the kernel took 290 µs to
	// load the list and 160 µs the tree, here, where a listing takes 1 ms.
	if (int r = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2))
		fail("seccomp_attr_set", r);
	for (const char *name : allowed)
		rule(ctx, SCMP_ACT_ALLOW, name, 0);
	// No new process: clone only for threads.
	rule(ctx, SCMP_ACT_ALLOW, "clone", 1, {0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD});
	// glibc starts threads with clone3 where it can, and with clone where
	// the kernel says it has none; clone3's flags are out of a filter's reach.
	rule(ctx, SCMP_ACT_ERRNO(ENOSYS), "clone3", 0);
	// No socket but the local pair a decoded image goes through. Compared as
	// 64 bits, as the kernel does not: high bits set fail the comparison, so
	// such a call is refused.
	rule(ctx, SCMP_ACT_ALLOW, "socketpair", 1, {0, SCMP_CMP_EQ, AF_UNIX, 0});
	// Signals to itself alone: an interrupt is passed on, then taken again.
	rule(ctx, SCMP_ACT_ALLOW, "kill", 1, {0, SCMP_CMP_EQ, own_pid, 0});
	rule(ctx, SCMP_ACT_ALLOW, "tgkill", 1, {0, SCMP_CMP_EQ, own_pid, 0});
	// A terminal's input is not the run's to fake. The kernel reads an
	// ioctl's request as 32 bits, so TIOCSTI is refused whatever the high
	// bits, by a rule added first: libseccomp lets it win. It is to trap, as
	// a call outside the list does, but libseccomp refuses a rule whose
	// action is the default one: it answers a marked errno, made a trap
	// below. Every other request is allowed with high bits of 0, or all 1
	// where an int with bit 31 set came widened with its sign.
	rule(ctx, SCMP_ACT_ERRNO(trap_marker), "ioctl", 1,
	     {1, SCMP_CMP_MASKED_EQ, 0xffffffff, TIOCSTI});
	rule(ctx, SCMP_ACT_ALLOW, "ioctl", 1, {1, SCMP_CMP_MASKED_EQ, 0xffffffff00000000, 0});
	rule(ctx, SCMP_ACT_ALLOW, "ioctl", 1,
	     {1, SCMP_CMP_MASKED_EQ, 0xffffffff80000000, 0xffffffff80000000});

	int fd = memfd_create("filter", 0);
	if (fd < 0)
		fail("memfd_create", -errno);
	if (int r = seccomp_export_bpf(ctx, fd))
		fail("seccomp_export_bpf", r);
	std::vector<sock_filter> program(size_t(lseek(fd, 0, SEEK_END)) / sizeof(sock_filter));
	if (pread(fd, program.data(), program.size() * sizeof(sock_filter), 0) < 0)
		fail("pread", -errno);
	seccomp_release(ctx);
	for (sock_filter &f : program)
		if (f.code == (BPF_RET | BPF_K) && f.k == (SECCOMP_RET_ERRNO | trap_marker))
			f.k = SECCOMP_RET_TRAP;

	printf("// Made by sandbox_filter_gen when the tool was built.\n");
	printf("constexpr uint32_t sandbox_own_pid = 0x%x;\n", own_pid);
	printf("static sock_filter sandbox_program[] = {\n");
	for (const sock_filter &f : program)
		printf("    {0x%x, %u, %u, 0x%x},\n", f.code, f.jt, f.jf, f.k);
	printf("};\n");
	printf("static const char *const sandbox_call_names[] = {\n");
	for (int nr = 0; nr < 1024; nr++) {
		char *name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
		printf("    %s%s%s,\n", name ? "\"" : "", name ? name : "nullptr",
		       name ? "\"" : "");
		free(name);
	}
	printf("};\n");
	return 0;
}
