// The capture filters' entries in the system's video and audio input device
// categories, through which hosts find them by name.
#pragma once

#include <streams.h>

// Registers the video, audio and embedded-audio inputs of cards 1..level
// (level 1 to 3), channels A and B. Individual results are ignored.
void tfRegisterInputCategories(IFilterMapper2* mapper, int level);
// Removes all eighteen entries, whether registered or not.
void tfUnregisterInputCategories(IFilterMapper2* mapper);
