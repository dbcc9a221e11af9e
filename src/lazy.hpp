// Libraries loaded when a run first needs them. Linked in, libblkid,
// libmagic, libcrypto and libarchive with what they need in turn would make
// every run, a plain listing too, start four times as slowly.
#pragma once

#include <dlfcn.h>

// The library by its soname, loaded once; null, having said why on standard
// error, where it cannot be.
void *lazy_open(const char *soname);

// Says on standard error which function the library lacks.
void lazy_missing();

// Sets fn to the library's function of that name. Returns false where the
// library has none.
template <typename Fn> bool lazy_find(void *lib, const char *name, Fn &fn)
{
	fn = reinterpret_cast<Fn>(dlsym(lib, name));
	if (!fn)
		lazy_missing();
	return fn != nullptr;
}

// Declares a table of the functions a list names, typed as the library's
// header declares them, and a function that loads it: the list is an
// X-macro, F(name) for each function.
#define LAZY_TABLE(Table, load, soname, LIST)                                                      \
	struct Table {                                                                             \
		LIST(LAZY_SLOT)                                                                    \
	};                                                                                         \
	static const Table *load()                                                                 \
	{                                                                                          \
		static Table t;                                                                    \
		static bool found = [] {                                                           \
			void *lib = lazy_open(soname);                                             \
			return lib LIST(LAZY_FIND);                                                \
		}();                                                                               \
		return found ? &t : nullptr;                                                       \
	}
#define LAZY_SLOT(name) decltype(&::name) name;
#define LAZY_FIND(name) &&lazy_find(lib, #name, t.name)
