// Loading the libraries a run needs when it first needs them.
#include "lazy.hpp"

#include <cstdio>

void *lazy_open(const char *soname)
{
	void *lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
	if (!lib)
		fprintf(stderr, "%s\n", dlerror());
	return lib;
}

void lazy_missing() { fprintf(stderr, "%s\n", dlerror()); }
