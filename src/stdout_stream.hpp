// Standard output as the report reaches it.
#pragma once

#include <cstdio>

// The stream the usage text and the report are printed to. Unlike stdio's
// own stdout it waits out a non-blocking descriptor instead of dropping
// text, and it keeps the first write error for the end of the run.
FILE *report_stream();

// A save to "-" has already told of err; the end of the run says no more of it.
void report_error_told(int err);

// Flushes the report; a write that failed is told once, on standard error.
void report_close();
