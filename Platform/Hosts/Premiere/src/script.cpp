// The host's scripts: which plug-ins to load and the calls to drive them with.
//
//   # comment
//   option <name> <value>          before the first load (see SetOption)
//   bench <file>|default           before the first load: boot a bench's cards
//                                  behind the driver stack (a program's hook;
//                                  a relative file is under the script's folder)
//   timelines                      a timeline description (prhost/timeline.h)
//   ...                            up to a line "end"
//   load <alias> <kind> <file>     kind: playback device record recorder2 export import
//   wait <ms>                      the host idles (on the layer's clock)
//   <alias> <step> [arguments]     a step of that plug-in's driver (below)
//   unload <alias>
//
// Options: refuse-suite <name or name@version>, null-records 0|1,
// null-std-parms 0|1, short-records <bytes>, interface-version <n>,
// audio-over-range 0|1, cancel-at <fraction>, suspend-at <fraction>,
// max-frames <n>, real-time 0|1, export-path <path>, device-control-answer <n>,
// host-preroll <frames>, print-dialog <caption>, print-start <control id>,
// print-text <control id>=<text> (typed before START; repeatable),
// modal-answer <button id> (the answer to every message box and modal dialog),
// render-format <fourcc> (the format of the frames a playback module asks for).
//
// Steps (times in frames of the plug-in's timeline):
//   playback   startup shutdown open <timeline> [media] newlist <timeline> close
//              disp format <i> prefs setprefs putframe <f> speed <x> setpos <f>
//              getpos step <f> safeareas activate 0|1 view framerequest
//              displaytype <n> audioinfo channelinfo <i> rtstatus <f>
//              play <in> <out> [start] [loop] (preroll, play, a poll a frame, stop)
//              info update stop idle markers quality enterscrub leavescrub
//              displaymode push dynamic allowpos sequence moving changed
//              call <selector>
//   device     init setup cleanup restart quiet idle call <selector>
//              exec <command> [mode] [timecode] [preroll] abort-after <n>
//              print <frames> <playback alias> <in> <out>
//   record     startup startup8 shutdown open close options active 0|1 idle
//              audioformat <i> disp setup setup8 call <selector>
//              prepare <path> <in frame or -1> <duration> record
//   recorder2  startup shutdown open close audioformat <i> prep <path> <limit> [audio]
//              start service stop closerecord step still query options
//              active 0|1 idle disp setup call <selector>
//   export     startup shutdown begin defaults lists validate summary button end
//              extension settings filetype <code> export <from> <to> [video] [audio]
//              call <selector>
//   import     init shutdown format <i> pixelformat <i> analysis datarate supports
//              open <path> info framesize video <ticks> <format>... audio <pos> <n> <ch>
//              quiet closefile save <from> <to> [move] delete <path> calcsize
//              checktrim trim <from> <to> <start> <duration> <units> async
//              call <selector>
//
// The run ends with every plug-in unloaded in reverse order of loading; it
// fails when a step is unknown or malformed, a plug-in cannot be loaded, or
// the host's books do not balance.
#include <tarn/utf.h>

#include <cstdlib>
#include <sstream>

#include "prhost/drivers.h"

namespace prhost {
namespace {

// Runs a script line by line against one host and the plug-ins it loads. RunScript splits each
// line with Words, handles its own commands first, and otherwise takes the first word as an alias
// and passes the step to the one driver that alias has. The host is created at the first load,
// from the options and timelines gathered so far, which is why options and the bench must come
// earlier. The first error ends the reading, but unloading, bench shutdown and the host's final
// check still take place.
struct Loaded {
  std::string alias;
  // Declared before the drivers because members are destroyed in reverse order: the driver goes
  // first, while the module is still mapped. Load fills exactly one of the driver pointers below,
  // and the step code picks its branch by which one is set.
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<PlaybackDriver> playback;
  std::unique_ptr<DeviceDriver> device;
  std::unique_ptr<RecordDriver> record;
  std::unique_ptr<Recorder2Driver> recorder2;
  std::unique_ptr<ExportDriver> exporter;
  std::unique_ptr<ImportDriver> importer;
};

// Splits on blanks, tabs and carriage returns, so files with CRLF line ends work too. The line
// `open "a b" c#1 # x` gives the words open, a b and c#1.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // A # starts a comment only where a word would begin; inside a word, or right after an opening
    // quote, it is plain text.
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      // A quoted word may hold blanks or be empty, and there is no escape for a quote inside it.
      // Without a closing quote the word takes the rest of the line; i then lands one past the
      // end, which the loop conditions allow for.
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) close = line.size();
      w = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') w += line[i++];
    }
    out.push_back(w);
  }
  return out;
}

// Reads word i as a whole number. On failure *v keeps its value, and callers use that to give
// optional arguments their defaults. A missing word, an empty one and one with trailing text such
// as 12x all fail.
bool Num(const std::vector<std::string>& w, size_t i, int64_t* v) {
  if (i >= w.size()) return false;
  char* end = nullptr;
  // Base 0 takes the C prefixes: 0x10 is 16 and 010 is 8. A number too large for the type is
  // clamped to its limit, not refused.
  long long x = std::strtoll(w[i].c_str(), &end, 0);
  // The first test is needed for an empty word (written as ""), where strtoll stops at once and
  // *end is already zero.
  if (!*w[i].c_str() || *end) return false;
  *v = x;
  return true;
}

// Returns false for an unknown name or a value of the wrong shape. Numbers are not checked: text
// that does not start with one counts as 0, so a switch set to "yes" is off.
bool SetOption(Options& o, const std::string& name, const std::string& value) {
  long long n = std::strtoll(value.c_str(), nullptr, 0);
  if (name == "refuse-suite") {
    // Added to what is there, so the option can be repeated to refuse several suites.
    o.refusedSuites.insert(value);
  } else if (name == "suspend-at") {
    o.suspendAtFraction = std::strtod(value.c_str(), nullptr);
  } else if (name == "null-std-parms") {
    o.nullStandardParms = n != 0;
  } else if (name == "null-records") {
    o.nullRecords = n != 0;
  } else if (name == "short-records") {
    o.shortRecordBytes = size_t(n);
  } else if (name == "interface-version") {
    o.interfaceVersion = int32_t(n);
  } else if (name == "audio-over-range") {
    o.audioOverRange = n != 0;
  } else if (name == "cancel-at") {
    o.cancelAtFraction = std::strtod(value.c_str(), nullptr);
  } else if (name == "max-frames") {
    o.maxFrames = int(n);
  } else if (name == "real-time") {
    o.realTime = n != 0;
  } else if (name == "export-path") {
    o.exportPath = value;
  } else if (name == "device-control-answer") {
    o.deviceControlAnswer = PrResult(n);
  } else if (name == "modal-answer") {
    o.modalAnswer = int(n);
  } else if (name == "print-text") {
    // Split at the first '=', so the text may contain more of them: 1001=a=b types "a=b" into
    // control 1001. Text with blanks needs quotes around the whole value, as Words would otherwise
    // split it and the option would have too many words.
    size_t eq = value.find('=');
    if (eq == std::string::npos) return false;
    o.printDialogTexts.emplace_back(int(std::strtol(value.substr(0, eq).c_str(), nullptr, 0)),
                                    value.substr(eq + 1));
  } else if (name == "print-start") {
    o.printStartControl = int(n);
  } else if (name == "print-dialog") {
    o.printDialogCaption = value;
  } else if (name == "render-format") {
    // Exactly four characters are needed, since each is read by index to build the zero-terminated
    // code.
    if (value.size() != 4) return false;
    const char code[5] = {value[0], value[1], value[2], value[3], 0};
    o.renderFormat = PrPixelFormat(code);
  } else if (name == "host-preroll") {
    o.hostPreroll = int16_t(n);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Returns 0 when all went well and 1 otherwise, with the reasons appended to errors. Here bench
// and transcript may be null. The transcript is written only if a host was created, that is, once
// a load line was reached.
int RunScript(const std::string& text, const std::string& base_folder, std::vector<std::string>* errors,
              std::string* transcript, const BenchHooks* bench) {
  bool booted = false;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  Options options;
  // Declared before loaded, so that the host outlives the plug-ins and drivers that were given a
  // reference to it.
  std::unique_ptr<Host> host;
  std::vector<std::unique_ptr<Loaded>> loaded;
  std::string timelines;
  bool failed = false;
  // Prefixes the current line's number and sets failed, which stops the reading loop at its next
  // test. It does not leave the current branch, so a branch that must not go on uses continue.
  auto error = [&](const std::string& why) {
    errors->push_back("line " + std::to_string(number) + ": " + why);
    failed = true;
  };
  // Creates the host on first use. A timelines block read before that had no host to go to, so it
  // is handed over here; a later block is set directly at its "end".
  auto ensure_host = [&]() {
    if (!host) {
      host = std::make_unique<Host>(options);
      if (!timelines.empty()) {
        std::string why;
        if (!host->SetTimelines(timelines, &why)) error(why);
      }
    }
  };
  bool in_timelines = false;
  while (!failed && std::getline(in, line)) {
    ++number;
    if (in_timelines) {
      // Recognised through Words, so "end" may be indented or followed by a comment. The other
      // lines of the block are kept raw, comments and blank lines included, for SetTimelines to
      // parse.
      if (Words(line) == std::vector<std::string>{"end"}) {
        in_timelines = false;
        if (host) {
          std::string why;
          if (!host->SetTimelines(timelines, &why)) error(why);
        }
      } else {
        timelines += line + "\n";
      }
      continue;
    }
    std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    // The script's own commands are compared before the aliases, so a plug-in given an alias such
    // as option or wait could not be reached by its steps.
    if (w[0] == "option") {
      if (host) {
        error("options come before the first load");
      } else if (w.size() != 3 || !SetOption(options, w[1], w[2])) {
        error("unknown option '" + (w.size() > 1 ? w[1] : std::string()) + "'");
      }
      continue;
    }
    if (w[0] == "bench") {
      std::string why;
      if (w.size() != 2) {
        error("bench <file>|default");
      } else if (host || booted) {
        error("the bench comes before the first load, once");
      } else if (!bench || !bench->boot) {
        error("this program boots no bench");
      } else {
        // The word default and a path starting with '/' are passed as they stand; anything else is
        // joined to the script's folder, so a.txt with base folder /s becomes /s/a.txt.
        std::string file = w[1] == "default" || w[1][0] == '/' ? w[1] : base_folder + "/" + w[1];
        if (!bench->boot(file, &why)) {
          error("bench: " + why);
        } else {
          // Set only after a successful boot, so a bench that failed to start is not shut down at
          // the end.
          booted = true;
        }
      }
      continue;
    }
    if (w[0] == "wait") {
      int64_t ms = 0;
      // At most ten minutes. The lower bound matters as well, because a negative value would turn
      // into a huge one in the cast to DWORD.
      if (w.size() != 2 || !Num(w, 1, &ms) || ms < 0 || ms > 600000) {
        error("wait <ms>");
      } else {
        Sleep(DWORD(ms));
      }
      continue;
    }
    if (w[0] == "timelines") {
      // A new block replaces the earlier description as a whole; it does not add to it.
      timelines.clear();
      in_timelines = true;
      continue;
    }
    if (w[0] == "load") {
      // Done before the arguments are checked, so any load line, even a malformed one, brings the
      // host into being.
      ensure_host();
      PluginKind kind;
      if (w.size() != 4 || !KindFromName(w[2], &kind)) {
        error("load <alias> <kind> <file>");
        continue;
      }
      std::string why;
      auto l = std::make_unique<Loaded>();
      l->alias = w[1];
      // On failure Load returns null with the reason in why, and l is dropped without entering the
      // list.
      l->plugin = Plugin::Load(*host, kind, w[3], &why);
      if (!l->plugin) {
        error(why);
        continue;
      }
      // Each driver is given the Plugin by reference. The Plugin is held through a unique_ptr, so
      // its address stays the same when l is moved into the list and when the list grows.
      switch (kind) {
        case PluginKind::Playback:
          l->playback = std::make_unique<PlaybackDriver>(*host, *l->plugin);
          break;
        case PluginKind::DeviceControl:
          l->device = std::make_unique<DeviceDriver>(*host, *l->plugin);
          break;
        case PluginKind::Record:
          l->record = std::make_unique<RecordDriver>(*host, *l->plugin);
          break;
        case PluginKind::Recorder2:
          l->recorder2 = std::make_unique<Recorder2Driver>(*host, *l->plugin);
          break;
        case PluginKind::Exporter:
          l->exporter = std::make_unique<ExportDriver>(*host, *l->plugin);
          break;
        case PluginKind::Importer:
          l->importer = std::make_unique<ImportDriver>(*host, *l->plugin);
          break;
      }
      loaded.push_back(std::move(l));
      continue;
    }
    Loaded* target = nullptr;
    // The search does not stop at a match, so with one alias loaded twice the latest load is the
    // one addressed. Unloading it brings the earlier one back into reach.
    for (auto& l : loaded)
      if (l->alias == w[0] || (w[0] == "unload" && w.size() == 2 && l->alias == w[1])) target = l.get();
    if (w[0] == "unload") {
      if (!target) {
        error("unload of an alias not loaded");
        continue;
      }
      // Erasing destroys the driver and then the module. It also invalidates the iterator and
      // leaves target dangling, so the loop is left at once.
      for (auto it = loaded.begin(); it != loaded.end(); ++it) {
        if (it->get() == target) {
          loaded.erase(it);
          break;
        }
      }
      continue;
    }
    // An alias alone, without a step, is reported here too.
    if (!target || w.size() < 2) {
      error("unknown command '" + w[0] + "'");
      continue;
    }
    const std::string& step = w[1];
    // Zero is the default of the optional numeric arguments, as Num leaves its output alone when
    // the word is missing.
    int64_t a = 0, b = 0, c = 0, d = 0;
    // In the chains below, ok is set inside the condition once the step's name has matched. If the
    // arguments are bad the condition fails, no later name matches, and control falls to the final
    // else. A new step must test its name before assigning ok, or it would disturb the result of
    // the others.
    bool ok = true;
    if (target->playback) {
      PlaybackDriver& p = *target->playback;
      // Ticks per frame, to turn the script's frame numbers into times: with a tpf of 100,
      // "putframe 5" asks for tick 500. It is read again for every step.
      PrTicks tpf = p.ticksPerFrame();
      static const std::map<std::string, int32_t> kSimple = {
          {"info", playmod_GetInfo},
          {"update", playmod_Update},
          {"stop", playmod_Stop},
          {"idle", playmod_PlayIdle},
          {"markers", playmod_UpdateMarkers},
          {"quality", playmod_SetQuality},
          {"enterscrub", playmod_EnterScrub},
          {"leavescrub", playmod_LeaveScrub},
          {"displaymode", playmod_SetDisplayMode},
          {"push", playmod_PushPlayerSettings},
          {"dynamic", playmod_EnableDynamicPlayback},
          {"allowpos", playmod_AllowSetPositionDuringPlayback},
          {"sequence", playmod_VideoSequenceHasChanged},
          {"moving", playmod_DisplayMoving},
          {"changed", playmod_DisplayChanged}};
      if (kSimple.count(step)) {
        p.Simple(kSimple.at(step));
      } else if (step == "call" && (ok = Num(w, 2, &a))) {
        p.Simple(int32_t(a));
      } else if (step == "startup") {
        p.Startup();
      } else if (step == "shutdown") {
        p.Shutdown();
      } else if (step == "open" && (ok = Num(w, 2, &a))) {
        // The media file is optional. Without it the path is empty and both codes are zero; with
        // it the codes are fixed, whatever the file is.
        p.Open(int32_t(a), w.size() > 3 ? w[3] : "", w.size() > 3 ? PrFourCC("MooV") : 0,
               w.size() > 3 ? PrFourCC("TRmv") : 0);
      } else if (step == "newlist" && (ok = Num(w, 2, &a))) {
        p.NewList(int32_t(a));
      } else if (step == "close") {
        p.Close();
      } else if (step == "disp") {
        p.SetDisp();
      } else if (step == "format" && (ok = Num(w, 2, &a))) {
        p.GetIndFormat(int32_t(a), nullptr);
      } else if (step == "prefs") {
        p.GetFilePrefs();
      } else if (step == "setprefs") {
        p.SetFilePrefs();
      } else if (step == "putframe" && (ok = Num(w, 2, &a))) {
        p.PutFrame(a * tpf);
      } else if (step == "speed" && w.size() == 3) {
        float s = std::strtof(w[2].c_str(), nullptr);
        // Passed by address and logged afterwards, so the transcript shows the value as the call
        // left it, which may differ from the one in the script.
        p.SetSpeed(&s);
        host->Log("  speed now " + std::to_string(s));
      } else if (step == "setpos" && (ok = Num(w, 2, &a))) {
        p.SetPos(a * tpf);
      } else if (step == "getpos") {
        p.GetPos(nullptr);
      } else if (step == "step" && (ok = Num(w, 2, &a))) {
        p.Step(a * tpf);
      } else if (step == "safeareas") {
        p.SafeAreas({1, 90, 90, 1, 80, 80});
      } else if (step == "activate" && (ok = Num(w, 2, &a))) {
        p.Activate(a != 0);
      } else if (step == "view") {
        p.SetView({0.25f, 0.25f, 0.75f, 0.75f});
      } else if (step == "framerequest") {
        p.FrameRequest(nullptr);
      } else if (step == "displaytype" && (ok = Num(w, 2, &a))) {
        p.DisplayType(int32_t(a));
      } else if (step == "audioinfo") {
        p.AudioInfo(nullptr);
      } else if (step == "channelinfo" && (ok = Num(w, 2, &a))) {
        p.ChannelInfo(int32_t(a), nullptr);
      } else if (step == "rtstatus" && (ok = Num(w, 2, &a))) {
        p.RTStatus(a * tpf, nullptr);
      } else if (step == "play" && (ok = Num(w, 2, &a) && Num(w, 3, &b))) {
        // The start defaults to the in point, so "play 10 50" starts at frame 10. To loop, the
        // start has to be written out, since the arguments go by position: "play 10 50 10 1".
        if (!Num(w, 4, &c)) c = a;
        Num(w, 5, &d);
        int frames = p.PlayRange(a * tpf, b * tpf, c * tpf, d != 0);
        host->Log("  played " + std::to_string(frames) + " frame(s)");
      } else {
        error("unknown or malformed playback step '" + step + "'");
      }
    } else if (target->device) {
      DeviceDriver& dv = *target->device;
      if (step == "init") {
        dv.Init();
      } else if (step == "setup") {
        dv.Setup();
      } else if (step == "cleanup") {
        dv.Cleanup();
      } else if (step == "restart") {
        dv.Restart();
      } else if (step == "quiet") {
        dv.Quiet();
      } else if (step == "idle") {
        dv.Idle();
      } else if (step == "call" && (ok = Num(w, 2, &a))) {
        dv.Call(int16_t(a));
      } else if (step == "exec" && (ok = Num(w, 2, &a))) {
        // Mode, timecode and preroll are optional and go by position, so giving a preroll means
        // giving the two before it. Missing ones are 0.
        Num(w, 3, &b);
        Num(w, 4, &c);
        Num(w, 5, &d);
        dv.Execute(int16_t(a), int16_t(b), int32_t(c), int16_t(d));
      } else if (step == "abort-after" && (ok = Num(w, 2, &a))) {
        // Only stored on the driver; it makes no call by itself and has to come before the step it
        // is meant for.
        dv.abortAfter = int(a);
      } else if (step == "print" && (ok = Num(w, 2, &a) && w.size() >= 4 && Num(w, 4, &b) && Num(w, 5, &c))) {
        // Printing needs two plug-ins: this device and the playback one named by the fourth word.
        // The in and out points are frames of the playback plug-in's timeline and are converted
        // with its ticks, not the device's.
        PlaybackDriver* play = nullptr;
        for (auto& l : loaded)
          if (l->alias == w[3]) play = l->playback.get();
        // Null both when the alias is unknown and when it belongs to another kind of plug-in,
        // whose playback pointer is empty.
        if (!play) {
          error("print needs a playback plug-in's alias");
        } else {
          dv.Print(int32_t(a), play, b * play->ticksPerFrame(), c * play->ticksPerFrame());
        }
      } else {
        error("unknown or malformed device step '" + step + "'");
      }
    } else if (target->record) {
      RecordDriver& r = *target->record;
      if (step == "startup") {
        r.Startup(nullptr);
      } else if (step == "startup8") {
        r.Startup8(nullptr);
      } else if (step == "shutdown") {
        r.Simple(recmod_Shutdown);
      } else if (step == "idle") {
        r.Simple(recmod_Idle);
      } else if (step == "open") {
        r.Open();
      } else if (step == "close") {
        r.Close();
      } else if (step == "options") {
        r.ShowOptions();
      } else if (step == "active" && (ok = Num(w, 2, &a))) {
        r.SetActive(a != 0);
      } else if (step == "audioformat" && (ok = Num(w, 2, &a))) {
        r.GetAudioIndFormat(int32_t(a));
      } else if (step == "disp") {
        r.SetDisp();
      } else if (step == "setup") {
        r.GetSetupInfo(nullptr);
      } else if (step == "setup8") {
        r.GetSetupInfo8(nullptr);
      } else if (step == "prepare" && (ok = w.size() >= 5 && Num(w, 3, &a) && Num(w, 4, &b))) {
        r.Prepare(w[2], int32_t(a), int32_t(b));
      } else if (step == "record") {
        r.Record();
      } else if (step == "call" && (ok = Num(w, 2, &a))) {
        r.Simple(int32_t(a));
      } else {
        error("unknown or malformed record step '" + step + "'");
      }
    } else if (target->recorder2) {
      Recorder2Driver& r = *target->recorder2;
      static const std::map<std::string, int32_t> kForward = {
          {"service", recmod_ServiceRecord},   {"stop", recmod_StopRecord},
          {"closerecord", recmod_CloseRecord}, {"step", recmod_StepRecord},
          {"still", recmod_StillRecord},       {"idle", recmod_Idle},
          {"query", recmod_QueryInfo}};
      // Steps that need no arguments go straight to the module by selector; the others have driver
      // methods of their own.
      if (kForward.count(step)) {
        r.Forward(kForward.at(step));
      } else if (step == "startup") {
        r.Startup(nullptr);
      } else if (step == "shutdown") {
        r.Shutdown();
      } else if (step == "open") {
        r.Open();
      } else if (step == "close") {
        r.Close();
      } else if (step == "audioformat" && (ok = Num(w, 2, &a))) {
        r.GetAudioIndFormat(int32_t(a));
      } else if (step == "prep" && (ok = w.size() >= 4 && Num(w, 3, &a))) {
        Num(w, 4, &b);
        // Audio is on when the word is left out. With it, "prep x 100 0" turns audio off and "prep
        // x 100 1" keeps it on.
        r.Prep(w[2], int32_t(a), w.size() <= 4 || b != 0);
      } else if (step == "start") {
        r.Start();
      } else if (step == "options") {
        r.ShowOptions();
      } else if (step == "active" && (ok = Num(w, 2, &a))) {
        r.Forward(recmod_SetActive, intptr_t(a));
      } else if (step == "disp") {
        PrRec2DisplayRecord rec{host->DisplayWindow(), 0, 0, 0, 0, 1};
        r.SetDisp(&rec);
      } else if (step == "setup") {
        r.GetSetupInfo(nullptr);
      } else if (step == "call" && (ok = Num(w, 2, &a))) {
        r.Forward(int32_t(a));
      } else {
        error("unknown or malformed recorder2 step '" + step + "'");
      }
    } else if (target->exporter) {
      ExportDriver& e = *target->exporter;
      static const std::map<std::string, int32_t> kInstance = {{"begin", export_BeginInstance},
                                                               {"defaults", export_GenerateDefaultParams},
                                                               {"lists", export_FillValueLists},
                                                               {"end", export_EndInstance},
                                                               {"validate", export_ValidateParamChanged},
                                                               {"summary", export_GetParamSummary},
                                                               {"button", export_ParamButton}};
      // An exporter has no timeline of its own to ask, so the length of a frame comes from the
      // host's source frame rate. The fraction of a tick is cut off here, before the
      // multiplication, so all ranges are whole multiples of the same length. The host exists,
      // since a plug-in is loaded.
      PrTicks frame = PrTicks(double(kTicksPerSecond) / host->options().sourceFrameRate);
      if (kInstance.count(step)) {
        e.Instance(kInstance.at(step));
      } else if (step == "startup") {
        e.Startup(nullptr);
      } else if (step == "shutdown") {
        e.Shutdown();
      } else if (step == "extension") {
        e.QueryExtension(nullptr);
      } else if (step == "settings") {
        e.OutputSettings(nullptr);
      } else if (step == "filetype" && w.size() == 3 && w[2].size() == 4) {
        // The length was checked in the condition, so the four indexes are in range; the fifth
        // character ends the string.
        char code[5] = {w[2][0], w[2][1], w[2][2], w[2][3], 0};
        e.ValidateFileType(PrFourCC(code));
      } else if (step == "export" && (ok = Num(w, 2, &a) && Num(w, 3, &b))) {
        // Unlike the other optional arguments these start at 1, so "export 0 100" writes both
        // streams and "export 0 100 1 0" only the video.
        int64_t v = 1, au = 1;
        Num(w, 4, &v);
        Num(w, 5, &au);
        e.Export(a * frame, b * frame, v != 0, au != 0);
      } else if (step == "call" && (ok = Num(w, 2, &a))) {
        e.Call(int32_t(a), nullptr, 0);
      } else {
        error("unknown or malformed export step '" + step + "'");
      }
    } else if (target->importer) {
      ImportDriver& im = *target->importer;
      static const std::map<std::string, int32_t> kPlain = {
          {"shutdown", imShutdown},  {"datarate", imDataRateAnalysis}, {"supports", imGetSupports8},
          {"calcsize", imCalcSize8}, {"checktrim", imCheckTrim8},      {"async", imCreateAsyncImporter}};
      // These selectors are sent with both parameters zero, just as "call" does with a number.
      if (kPlain.count(step)) {
        im.Call(kPlain.at(step), 0, 0);
      } else if (step == "init") {
        im.Init(nullptr);
      } else if (step == "format" && (ok = Num(w, 2, &a))) {
        im.GetIndFormat(int32_t(a), nullptr);
      } else if (step == "pixelformat" && (ok = Num(w, 2, &a))) {
        im.GetIndPixelFormat(int32_t(a), nullptr);
      } else if (step == "analysis") {
        im.Analysis(nullptr);
      } else if (step == "open" && w.size() == 3) {
        im.Open(w[2]);
      } else if (step == "info") {
        im.GetInfo(nullptr);
      } else if (step == "framesize") {
        im.PreferredFrameSize(nullptr, nullptr);
      } else if (step == "video" && (ok = Num(w, 2, &a))) {
        std::vector<PrImportPixelFormatEntry> f;
        // Each remaining word is a format, in the order given. A word that is not four characters
        // long is skipped without an error, and "0000" stands for format code 0. With no formats
        // the list is empty.
        for (size_t i = 3; i < w.size(); ++i) {
          if (w[i].size() != 4) continue;
          char code[5] = {w[i][0], w[i][1], w[i][2], w[i][3], 0};
          f.push_back({0, 0, w[i] == "0000" ? 0u : PrPixelFormat(code)});
        }
        // The time is passed on as it is: this step counts in ticks, not in frames as the playback
        // steps do.
        im.SourceVideo(a, f);
      } else if (step == "audio" && (ok = Num(w, 2, &a) && Num(w, 3, &b) && Num(w, 4, &c))) {
        im.ImportAudio(a, int32_t(b), int32_t(c), nullptr);
      } else if (step == "quiet") {
        im.Quiet();
      } else if (step == "closefile") {
        im.Close();
      } else if (step == "save" && w.size() >= 4) {
        // Any fifth word other than "move" is ignored and the file is saved as a copy.
        im.Save(w[2], w[3], w.size() > 4 && w[4] == "move");
      } else if (step == "delete" && w.size() == 3) {
        im.Delete(w[2]);
      } else if (step == "trim" && (ok = w.size() >= 7 && Num(w, 4, &a) && Num(w, 5, &b) && Num(w, 6, &c))) {
        im.Trim(w[2], w[3], int32_t(a), int32_t(b), int32_t(c));
      } else if (step == "call" && (ok = Num(w, 2, &a))) {
        im.Call(int32_t(a), 0, 0);
      } else {
        error("unknown or malformed import step '" + step + "'");
      }
    }
    // Adds a second message after the chain's own "unknown or malformed" one when the name was
    // known but its arguments did not parse.
    if (!ok) error("malformed step '" + step + "'");
  }
  // Here the text ran out inside a block, so the number reported is that of the script's last
  // line.
  if (in_timelines) error("timelines without end");
  while (!loaded.empty()) loaded.pop_back();
  // Comes after the last plug-in has been unloaded, so none of them loses its cards while still
  // loaded. A true booted implies that bench is not null.
  if (booted && bench->shutdown) bench->shutdown();
  // Asked only now, so that what the plug-ins give back while unloading is counted. These messages
  // carry no line number, as they belong to the whole run.
  if (host) {
    for (const std::string& p : host->Problems()) {
      errors->push_back(p);
      failed = true;
    }
    if (transcript) *transcript = host->transcript().Text();
  }
  return failed ? 1 : 0;
}

}  // namespace prhost
