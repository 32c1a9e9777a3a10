// The files a run leaves, judged by outside readers, each by the one that
// fits its kind: movies by ffprobe, every file of a DPX sequence by
// ImageMagick, WAVE files by sox. A run cut short by a fault must leave files
// they all read, and a sequence's sound must end with its last picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stackrun {

// Whether a file name is the first of a DPX sequence (name.0000000.dpx).
bool IsSequence(const std::string& file);
// Packets ffprobe reads from the file's (or sequence's) first video stream;
// -1 with the tool's words when it cannot read it.
long VideoPackets(const std::string& file, double fps, std::string* says);

// Judges each file (a DPX sequence by its first file) that exists: readable
// by its reader, at most `maxFrames` pictures, and a WAVE beside a sequence
// as long as the sequence's pictures at `fps` (within a sample). What does
// not hold goes to `problems`; a reader that is not installed to `notes`.
void JudgeFiles(const std::vector<std::string>& files, uint32_t maxFrames, double fps,
                std::vector<std::string>* problems, std::vector<std::string>* notes);

}  // namespace stackrun
