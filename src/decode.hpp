// Card images as they are shipped: compressed (xz, lzma, gzip, bzip2, zstd,
// lz4) or in an archive (zip, 7z, tar), read through libarchive. The image
// is decoded by a thread of its own into a stream socket, which the rest of
// the run reads as it reads a pipe.
#pragma once

#include "card_image.hpp"

#include <string>

// A part the decoder could not give whole because the compressed input is
// cut or corrupt; decode_failure says why.
constexpr int decode_broken = -2;

// Loads what decoding may use, and makes the channel the decoded image goes
// through, for a run that is to be confined before it decodes. Returns
// false, having said why, where libarchive cannot be had.
bool decode_load();

// Where the input, not a card image as it stands, is a compressed stream, or
// an archive with an entry whose bytes are a card image, its stream becomes
// the decoded image and h is read from that. Returns 0, -1 where the input
// holds none, or the errno of what could not be had to read it.
int decode_open(ImageInput &in, ImageHeader &h);

// The library's text for why the decoded image ended early; empty when it
// did not, or when there is no decoder.
std::string decode_failure(const ImageInput &in);

// Reads the decoded image on to its end, so that every check the format
// makes has been made. Returns how many bytes from the image's start the
// checks cover: all of them (UINT64_MAX) unless one failed or the input
// ended before one, whose text is then in why. notice says what the checks
// found that spoils no byte of the image (data after its end).
uint64_t decode_finish(ImageInput &in, std::string &why, std::string &notice);

// Whether a check of the compressed input's format covers every byte of
// the image (as far as its streams have been read); true for no decoder.
bool decode_checked(const ImageInput &in);

// How many decoded bytes from the image's start have passed the checks of
// the format so far (all of them once the image has ended unharmed); 0 for
// no decoder.
uint64_t decode_verified(const ImageInput &in);

// The compressed file, where the image is a bare xz stream in a file that
// can be read by offset; -1 elsewhere.
int decode_xz_file(const ImageInput &in);

// The compressed file, where the image is a bare gzip stream in a file that
// can be read by offset; -1 elsewhere.
int decode_gzip_file(const ImageInput &in);

// Where the image is an archive's entry (zip or tar, no compression over
// the archive, not sparse) in a file that can be read by offset: the offset
// in the file on fd of its bytes, checked against those the archive gave,
// and in size its length, cut to the file's end; -1 elsewhere. In a zip
// whose entry does not hold them as they are, deflated is set: the offset
// is that of its deflate data, to be checked by decoding it, and size what
// it decodes to. A zip entry stored as it is is read to its end first, to
// check it: why then says why it failed, if it did.
int64_t decode_stored_at(ImageInput &in, int &fd, uint64_t &size, bool &deflated, std::string &why);

// Reads the decoded image to its end, so that every check of its format is
// made. Returns why one failed, or "".
std::string decode_check(ImageInput &in);

// The image's first bytes, as the archive gave them.
std::string decode_first(const ImageInput &in);

// The compressed file, where the image is a bare zstd stream (which
// libarchive decodes) in a file that can be read by offset; -1 elsewhere.
int decode_zstd_file(const ImageInput &in);

// Stops the decoder, if there is one.
void decode_end(ImageInput &in);
