// Standard output as the report reaches it.
#include "stdout_stream.hpp"

#include "progress.hpp"
#include "wait_io.hpp"

#include <cstring>
#include <unistd.h>

static FILE *stream;
static int first_error, told_error;

static ssize_t write_out(void *, const char *p, size_t n)
{
	progress_erase();
	if (int err = write_all(STDOUT_FILENO, p, n)) {
		if (!first_error)
			first_error = err;
		return -1;
	}
	return ssize_t(n);
}

FILE *report_stream()
{
	if (stream)
		return stream;
	stream = fopencookie(nullptr, "w", {nullptr, write_out, nullptr, nullptr});
	if (!stream)
		return stdout; // no memory for a stream: stdio's own will do
	// As stdio would: whole lines on a terminal, blocks elsewhere.
	setvbuf(stream, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
	return stream;
}

void report_error_told(int err) { told_error = err; }

void report_close()
{
	if (stream)
		fflush(stream);
	if (first_error && first_error != told_error)
		fprintf(stderr, "%s\n", strerror(first_error));
}
