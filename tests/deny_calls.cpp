// deny_calls landlock|seccomp COMMAND [ARG...]: runs COMMAND as on a kernel
// without Landlock, or without seccomp filters: a filter of its own answers
// the Landlock calls ENOSYS, or the question whether filters can be loaded
// EINVAL and loading one ENOSYS, as such a kernel does.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

static sock_filter load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }

static sock_filter ret(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

// Skips the next instruction unless the accumulator is v.
static sock_filter unless(uint32_t v) { return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, v, 0, 1); }

int main(int argc, char **argv)
{
	const uint32_t nr = offsetof(seccomp_data, nr), allow = SECCOMP_RET_ALLOW;
	// The low half of the first argument, wherever the byte order puts it.
	const uint32_t arg0 = offsetof(seccomp_data, args) + (BYTE_ORDER == BIG_ENDIAN ? 4 : 0);
	std::vector<sock_filter> f = {load(nr)};
	if (argc > 2 && !strcmp(argv[1], "landlock")) {
		for (uint32_t call : {__NR_landlock_create_ruleset, __NR_landlock_add_rule,
		                      __NR_landlock_restrict_self})
			f.insert(f.end(), {unless(call), ret(SECCOMP_RET_ERRNO | ENOSYS)});
	} else if (argc > 2 && !strcmp(argv[1], "seccomp")) {
		f.insert(f.end(), {unless(__NR_seccomp), ret(SECCOMP_RET_ERRNO | ENOSYS)});
		f.insert(f.end(),
		         {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3), load(arg0),
		          unless(PR_GET_SECCOMP), ret(SECCOMP_RET_ERRNO | EINVAL)});
	} else {
		fprintf(stderr, "usage: deny_calls landlock|seccomp COMMAND [ARG...]\n");
		return 2;
	}
	f.push_back(ret(allow));
	sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
		perror("deny_calls");
		return 2;
	}
	execvp(argv[2], argv + 2);
	perror(argv[2]);
	return 127;
}
