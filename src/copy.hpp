// Moving part bytes between descriptors, by the kernel where it can.
#pragma once

#include <cstddef>
#include <cstdint>

// Returned when the input ends before the bytes asked for.
constexpr int copy_short = -1;

// Copies len bytes at offset off of the file in to the current position of
// out. Returns 0, an errno value, or copy_short.
int copy_at(int in, uint64_t off, uint64_t len, int out);

// Writes all n bytes, waiting where the descriptor would block. Returns 0 or
// an errno value.
int write_all(int fd, const void *p, size_t n);

// Copies the next len bytes of the stream in to out, or drops them when out
// is -1; consumed grows by what was read. Returns as copy_at does.
int copy_on(int in, uint64_t len, int out, uint64_t &consumed);
