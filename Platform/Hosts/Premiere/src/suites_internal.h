// The host's suites: tables, and the state behind them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "prhost/host.h"
#include "prhost/timeline.h"

namespace prhost {

struct ExportParam {
  std::string group;
  PrParamDesc desc{};
  std::vector<std::pair<PrParamValue, std::string>> list;
};

struct Host::SuiteState {
  std::mutex mutex;
  std::map<PrSegmentsID, int32_t> segments;  // -> timeline id
  PrSegmentsID next_segments = 1;
  std::map<PrNodeID, const TimelineNode*> nodes;
  PrNodeID next_node = 1;
  std::map<PrRendererID, PrTicks> video_renderers;  // -> frame time
  struct AudioRenderer {
    int32_t channels = 2;
    int64_t position = 0;
    bool prepared = false;
  };
  std::map<PrRendererID, AudioRenderer> audio_renderers;
  PrRendererID next_renderer = 1;
  std::map<int32_t, int64_t> player_samples;                      // player id -> next sample
  std::vector<std::pair<std::string, std::string>> param_groups;  // parent, id
  std::map<std::string, ExportParam> params;
  std::vector<std::string> param_order;
  bool param_setup_ended = false;
};

void InitSuites(Host* host);
const void* FindSuite(const char* name, int32_t version);
std::vector<std::string> SuiteStateProblems(Host::SuiteState& state);
// Channel count of a sequence audio channel type.
int32_t ChannelsOfType(int32_t channelType);

}  // namespace prhost
