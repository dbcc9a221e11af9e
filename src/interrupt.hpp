// Signals that end a run. A part cut short must not look saved, so the file
// being filled is emptied before the signal takes its course.
#pragma once

// Catches SIGINT, SIGTERM and SIGHUP, but leaves ignored those that were
// ignored when the run started (a background job of a shell that runs no
// job control starts with SIGINT ignored, and must not begin to catch it).
void catch_interrupts();

// fd is the file being filled, one that this run created or emptied; -1 when
// none is. A signal empties it, erases the progress line and then ends the
// run by its default action, so the shell sees 128 + the signal.
void guard_file(int fd);
