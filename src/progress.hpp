// A status line on standard error while parts are saved, shown only where
// standard error is a terminal and the run has taken about a second.
#pragma once

#include <cstdint>
#include <string>

// Starts the clock for a run that saves, or only hashes when saving is
// false, total bytes in parts parts; does nothing unless standard error is
// a terminal. With no parts, the bytes are those of a compressed image read
// to index it.
void progress_begin(uint64_t total, unsigned parts, bool saving);

// Standard error goes on to a terminal through another process where
// terminal: a line is drawn, as wide as it may be.
void progress_passed_on(bool terminal);

// The part being worked on is index, the nth of the run's parts from 1.
void progress_part(int index, unsigned nth);

// n more bytes of the run are saved or hashed (holes included); redraws the
// line at most four times a second.
void progress_add(uint64_t n);

// True while a line may be drawn: copies then move in steps small enough
// for it to follow.
bool progress_on();

// Takes the line off the terminal, so that what is written next lands where
// it would have without it. Safe in a signal handler.
void progress_erase();

// Writes a message line to standard error, in the line's place, or keeps
// it in the text hold_messages named.
void say(const char *line);

// Message lines go into into from here, to be told later, in their order;
// null sends them to standard error again.
void hold_messages(std::string *into);

// The system's text for err as a message line, as perror("") gives it.
void say_error(int err);

// Erases the line for good.
void progress_end();
