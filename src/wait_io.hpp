// Reads and writes that wait: tried again where interrupted or where the
// descriptor would block, and the pump of a writer that runs in the
// reader's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

// Reading fd, which does not block, would wait for a writer that runs in the
// reader's own thread (a decoder with no thread of its own): f is that
// writer's next step, run where the read would wait. An empty f forgets it.
void set_pump(int fd, std::function<void()> f);

// Interrupted or would block (err) on fd, waited for events: true where
// another try is worth it, once fd is ready or the pump has given more.
bool io_retry(int err, int fd, short events);

// As read, but tried again where interrupted, or where it would wait (on the
// pump, where fd has one). Returns as read does.
ssize_t read_some(int fd, void *p, size_t n);

// Writes all n bytes, waiting where the descriptor would block. Returns 0 or
// an errno value.
int write_all(int fd, const void *p, size_t n);

// Reads all n bytes at offset at of a file, tried again where interrupted.
// Returns 0, an errno value, or -1 where the file ends first.
int pread_all(int fd, void *p, size_t n, uint64_t at);

// Writes all n bytes at offset at of a file, tried again where interrupted.
// Returns 0 or an errno value.
int pwrite_all(int fd, const void *p, size_t n, uint64_t at);
