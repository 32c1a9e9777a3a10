// Texts of the recorder window: time codes and the scratch disk's free space.
#pragma once

#include <windows.h>

#include <string>

// hh?mm?ss?ff from a packed BCD time code (frames in the low byte), each
// nibble as one digit; a separator of 0 gives none.
std::string formatTimeCode(DWORD timecode, char separator);
// The drive of a scratch folder: up to and including the colon of its last
// ":\" ("E:\media\" gives "E:"), empty when it has none.
std::string scratchDrive(const std::string& scratchFolder);
// "Free space on disk E: 12.35 Gb" for a byte count.
std::string freeSpaceText(const std::string& drive, ULONGLONG bytes);
// Asks the system for the bytes free to the caller on the drive; false (and
// the text untouched) when the question fails.
bool queryFreeSpaceText(const std::string& drive, std::string* text);

class TimeCode;
// The recorder's time-code display: "--:--:--:--" for a negative flag or a
// mode that is not a time-code mode, else the frame's time code, ";" between
// fields in the drop-frame modes and ":" otherwise.
std::string timeCodeDisplayText(INT64 frame, int flag, int mode);
// Highest frame number a typed time code may carry in a mode: its labels a
// second less one (0 for no mode).
int frameLimit(int mode);
// A typed label that drop-frame counting skips (the first frames of a minute
// not divisible by ten) becomes the first label of that minute that exists.
void fixDropFrameLabel(TimeCode* timecode, int mode);
