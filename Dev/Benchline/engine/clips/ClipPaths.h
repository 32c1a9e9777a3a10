// Media file names of a clip (Clip::buildPaths makes the folders and fills
// the clip's paths).
#pragma once

#include <string>

// The clip file (".arv"), video and audio names from a clip base and a media
// base: the video name gets its format's extension (with the frame-number
// mask of an image sequence), the audio name "wav".
void makeMediaFileNames(const std::string& clipBase, const std::string& mediaBase, int fileFormat,
                        std::string& clipName, std::string& videoName, std::string& audioName);
