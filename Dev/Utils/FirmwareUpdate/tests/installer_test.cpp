// The driver installation on a bench of both families with other makers'
// devices beside them, and a driver store holding this system's earlier INF
// (read-only and hidden) and another maker's: the console installer selects
// the family's cards, deletes only this system's old copy, installs the INF,
// its services and files, and binds each card to its driver, which a later
// boot starts from the installed file. Bad INF files change nothing; the
// installer's custom action reads its folder property; the selection rule.
#include <gtest/gtest.h>
#include <tarn/kernel.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver_install.h"
#include "msi.h"
#include "tarn/debug_sink.h"
#include "tarn/msi_session.h"
#include "tarn/registry_store.h"
#include "testing/outside_tools.h"
#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace fs = std::filesystem;

namespace {

// Runs the driver installation against a simulated machine and checks what it leaves on disk and
// in the registry. The tests reach the routine in three ways: the console installer as a child
// process, a direct call in this process, and the setup library's exports. Child and test share
// the scratch registry and system root, so the test can inspect, and even boot from, what the
// child installed. In-process runs need StartMachine first, while a child builds its own machine
// from the bench file named in its environment. The INF, drivers and installer are taken from the
// test program's own folder.
std::string ProgramFolder() {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return ".";
  return fs::path(exe).parent_path().string();
}

// A file that cannot be opened reads as "", the same as an empty one, so callers that must tell
// them apart check for existence or for non-empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates the parent folders and replaces an existing file. The temporary stream closes at the end
// of the statement, so the bytes are there for a child process or the installer to read on return.
void WriteAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string RegistryText(const std::string& key, const char* name) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (tarn::registry::QueryValue(key, name, &type, &data) != 0) return "<none>";
  std::string out;
  for (size_t i = 0; i + 1 < data.size() && (data[i] || data[i + 1]); i += 2) out += char(data[i]);
  return out;
}

// Two cards of the family and three other devices. Two of the others carry the same chip ids as
// the cards, 10B5:9056 and 1172:0007, but subsystem vendor 1234, so selecting by chip alone would
// pick them up.
const char* kBench =
    "card bridge 0x210 sdia=576i50\n"
    "card quill 9 sdia=576i50\n"
    "device 10B5:9056 subsys=1234:0210 rev=1\n"
    "device 1172:0007 subsys=1234:0009\n"
    "device 8086:10D3 subsys=8086:A01F class=0x020000\n";

// Another maker's driver for the bridge chip's generic ids.
const char* kOtherMakersInf =
    "[Version]\r\nSignature=\"$Windows NT$\"\r\nProvider=Othermaker\r\nClass=Media\r\n"
    "[Manufacturer]\r\nOthermaker=Models\r\n[Models]\r\n\"Bridge chip board\"=I,PCI\\VEN_10B5&DEV_9056\r\n"
    "[I]\r\n[I.Services]\r\nAddService=OtherDriver,2,S\r\n[S]\r\nServiceBinary=%12%\\other.sys\r\n";

// Gives each test its own registry, system root, package folder and prepared driver store, so no
// test sees another's installation.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts up across the tests of one process, giving installer0, installer1 and so on; the
    // removal below clears what an earlier run left under the same name.
    static int serial = 0;
    root_ = testing_support::ScratchRoot() + "/installer" + std::to_string(serial++);
    fs::remove_all(root_);
    registry_ = root_ + "/registry", system_root_ = root_ + "/SystemRoot", package_ = root_ + "/package";
    // The registry and system root are pointed at the scratch folder before anything below uses
    // the store or starts a machine.
    setenv("TARNFELL_REGISTRY", registry_.c_str(), 1);
    tarn::kernel::SetSystemRoot(system_root_);
    WriteAll(root_ + "/bench.txt", kBench);
    // The package: the project's INF and the two drivers.
    package_inf_ = ReadAll(ProgramFolder() + "/Tarnfell.inf");
    // A missing INF would read as "", and later comparisons with it would say nothing.
    ASSERT_FALSE(package_inf_.empty());
    WriteAll(package_ + "/Tarnfell.inf", package_inf_);
    // The drivers are built as shared libraries here; the package carries them under the .sys
    // names its INF refers to.
    for (const char* driver : {"TarnDriverMT", "TarnQuillDriver"})
      fs::copy_file(ProgramFolder() + "/lib" + std::string(driver) + ".so", package_ + "/" + driver + ".sys");
    // The store: this system's earlier INF, read-only and hidden, and another maker's.
    old_inf_ = "; an earlier package\r\n" + package_inf_;
    // The added comment line makes the old copy differ in bytes from the package's INF while it
    // stays a valid INF of the same provider, so tests can tell old from new by content.
    WriteAll(Store("oem0.inf"), old_inf_);
    ASSERT_TRUE(SetFileAttributesA(Store("oem0.inf").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // Confirms the attributes really hold; otherwise the test of clearing them before deletion
    // would prove nothing.
    ASSERT_EQ(GetFileAttributesA(Store("oem0.inf").c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // This INF matches the bridge card's chip id, so it turns up among that card's compatible
    // drivers and the clean-up has to spare it by its provider.
    WriteAll(Store("oem1.inf"), kOtherMakersInf);
  }
  void TearDown() override {
    // Runs after a failed assertion as well, and a second time for a test that already stopped its
    // machine.
    StopMachine();
    unsetenv("TARNFELL_REGISTRY");
  }

  std::string Store(const std::string& name) { return system_root_ + "/INF/" + name; }
  // An installed driver file's bytes ("" none); the driver folder's name is case-blind.
  std::string Installed(const std::string& name) {
    for (const char* folder : {"/System32/drivers/", "/System32/Drivers/"})
      if (fs::exists(system_root_ + folder + name)) return ReadAll(system_root_ + folder + name);
    return {};
  }

  struct Run {
    int status;
    std::string out, err;
  };
  // Runs the installer from the package folder, so relative INF names resolve there. args goes
  // into the shell command unquoted: "" passes no argument and brings in the program's default
  // INF. An empty bench means the one SetUp wrote. Debug output is sent to standard error, which
  // goes to a file to keep it apart from the program's standard output.
  Run Console(const std::string& args, const std::string& bench = "") {
    const std::string err = root_ + "/err.txt";
    const std::string command = "cd " + testing_support::ShellQuoted(package_) +
                                " && TARNFELL_BENCH=" + testing_support::ShellQuoted(bench.empty() ? root_ + "/bench.txt" : bench) +
                                " TARNFELL_REGISTRY=" + testing_support::ShellQuoted(registry_) +
                                " TARNFELL_SYSTEMROOT=" + testing_support::ShellQuoted(system_root_) +
                                " TARNFELL_DEBUG_STDERR=1 " +
                                testing_support::ShellQuoted(ProgramFolder() + "/tarnconsole_driver_installx64") + " " +
                                args + " 2>" + testing_support::ShellQuoted(err);
    auto r = testing_support::RunTool("( " + command + " )");
    return Run{r.status, r.output, ReadAll(err)};
  }

  // This process as a machine with the bench's cards; with `drivers`, each
  // family's driver is there before any is installed.
  void StartMachine(bool drivers) {
    tarnhw::BenchDescription d;
    std::string error;
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(tarnhw::ParseBench(kBench, &d, &error)) << error;
    if (drivers) {
      tarnhw::InstallBenchMachine(d, ProgramFolder());
    } else {
      // The bench comes up without drivers, and booting then starts whatever the registry's
      // services and device entries name. This is how a test shows that an installation lasts.
      tarnhw::InstallBenchForBoot(d);
      tarn::kernel::EnableBoot();
    }
  }
  void StopMachine() {
    tarnhw::RemoveBenchMachine();
  }

  // Nothing of an installation happened: the store as it was, no services, no bindings.
  void ExpectNothingChanged() {
    // Compares with what SetUp wrote, so it holds only while the test itself has not touched the
    // store.
    EXPECT_EQ(ReadAll(Store("oem0.inf")), old_inf_);
    // The clean-up clears these attributes before it deletes, so their loss would betray a
    // clean-up that had begun even if the file survived.
    EXPECT_EQ(GetFileAttributesA(Store("oem0.inf").c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(ReadAll(Store("oem1.inf")), kOtherMakersInf);
    // oem0 and oem1 are taken, so an INF added beside them would be expected under this name.
    EXPECT_FALSE(fs::exists(Store("oem2.inf")));
    for (const char* service : {"TarnDriverMT", "TarnQuillDriver"})
      EXPECT_EQ(RegistryText(tarn::kernel::ServiceKeyPath(service), "ImagePath"), "<none>") << service;
    std::vector<std::string> bound;
    tarn::registry::EnumSubkeys("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI", &bound);
    // The message is evaluated only on failure, when the list has an entry, so front() is never
    // called on an empty one.
    EXPECT_TRUE(bound.empty()) << bound.front();
    EXPECT_TRUE(Installed("TarnDriverMT.sys").empty());
  }

  // package_inf_ and old_inf_ hold file contents to compare with; the others are paths without a
  // trailing separator.
  std::string root_, registry_, system_root_, package_, package_inf_, old_inf_;
};

// The child process installs; this process then checks its output, the store, the services and
// files, and finally boots a machine from them.
TEST_F(Installer, TheConsoleInstallsTheFamilysDriversAndALaterBootStartsThem) {
  Run r = Console("Tarnfell.inf");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Compared whole: a restart request would add a second line here, so this also shows that none
  // was made.
  EXPECT_EQ(r.out, "Installing driver using INF File Tarnfell.inf\n");
  // "Tarnfell.inf" has 12 characters, hence the strlen line. The Othermaker line shows that the
  // clean-up did meet the other maker's INF and left it, rather than never listing it.
  for (const char* line :
       {"Entered the Update Tarn Driver Function Inf File Name Tarnfell.inf\n", "strlen 12 temp 12\n",
        "Installing PCI\\VEN_10B5&DEV_9056&SUBSYS_0210ABCD&REV_", "Installing PCI\\VEN_1172&DEV_0007&SUBSYS_0009ABCD&REV_",
        "Driver Provider Name Tarnfell\n", "Driver Provider Name Othermaker\n",
        "Turning Off ReadOnly  and Hidden attribute on the file\n", "Entered the Update Driver function",
        "Installing PCI\\VEN_1172&DEV_0007&SUBSYS_0009ABCD&REV_01 Reboot Flag = 0\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  // Exactly the two cards: neither the other subsystems nor the other device.
  size_t updated = 0;
  // The update pass writes this text once for each device it tries, failed or not, so the count is
  // the number of devices selected.
  for (size_t at = 0; (at = r.err.find(" Reboot Flag = ", at)) != std::string::npos; ++at) ++updated;
  EXPECT_EQ(updated, 2u) << r.err;
  EXPECT_EQ(r.err.find("SUBSYS_02101234"), std::string::npos);
  EXPECT_EQ(r.err.find("SUBSYS_00091234"), std::string::npos);
  EXPECT_EQ(r.err.find("VEN_8086"), std::string::npos);
  // The store: this system's old copy gone, the new INF in, the other maker's kept.
  EXPECT_EQ(ReadAll(Store("oem1.inf")), kOtherMakersInf);
  // Counted by content, because the name the new INF gets in the store is the platform's choice.
  // Two cards were installed from it, yet one copy is expected.
  size_t ours = 0;
  for (auto& e : fs::directory_iterator(system_root_ + "/INF")) {
    const std::string bytes = ReadAll(e.path().string());
    EXPECT_NE(bytes, old_inf_) << e.path();
    ours += bytes == package_inf_;
  }
  EXPECT_EQ(ours, 1u);
  // Services and files.
  EXPECT_EQ(RegistryText(tarn::kernel::ServiceKeyPath("TarnDriverMT"), "ImagePath"),
            "\\SystemRoot\\System32\\drivers\\TarnDriverMT.sys");
  EXPECT_EQ(RegistryText(tarn::kernel::ServiceKeyPath("TarnQuillDriver"), "ImagePath"),
            "\\SystemRoot\\System32\\drivers\\TarnQuillDriver.sys");
  // EXPECT_TRUE on the comparison keeps the bytes of a binary file out of a failure message.
  EXPECT_TRUE(Installed("TarnQuillDriver.sys") == ReadAll(package_ + "/TarnQuillDriver.sys"));
  // A later boot with no driver but the installed ones: each card runs its
  // family's driver from the installed file; the other devices run none.
  std::vector<std::string> checks;
  // Installed before the machine starts, so checks raised while the drivers load are collected
  // too.
  tarn::kernel::SetCheckHandler([&](const std::string& m) { checks.push_back(m); });
  StartMachine(false);
  const auto bus = tarn::kernel::PciBusDevices();
  for (auto& m : checks) ADD_FAILURE() << "kernel check: " << m;
  // The five devices of kBench; the loop below would pass on an empty bus.
  ASSERT_EQ(bus.size(), 5u);
  // Keyed by subsystem vendor and id, the part that separates the cards from the foreign boards:
  // ABCD:0210 is a card, 1234:0210 is not in the map and must have no service.
  const std::map<std::string, std::string> want = {{"ABCD:0210", "TarnDriverMT"}, {"ABCD:0009", "TarnQuillDriver"}};
  for (const auto& d : bus) {
    char key[16];
    std::snprintf(key, sizeof key, "%04X:%04X", d.card.subsystem_vendor_id, d.card.subsystem_id);
    auto it = want.find(key);
    EXPECT_EQ(d.service, it == want.end() ? "" : it->second) << key;
    // The running service and the stored binding are checked separately, since the device entry is
    // what the next boot goes by.
    const std::string entry = tarn::kernel::DeviceEntryPath(tarn::kernel::PciInstanceId(d.card, d.slot));
    EXPECT_EQ(RegistryText(entry, "Service"), it == want.end() ? "<none>" : it->second) << key;
  }
  // Goes beyond the registry: opening the device name works only if the started driver created it.
  HANDLE card = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(card, INVALID_HANDLE_VALUE) << "the installed driver serves the card";
  if (card != INVALID_HANDLE_VALUE) CloseHandle(card);
}

// Each case must be refused in the check pass, before the clean-up could delete the old copy.
TEST_F(Installer, BadInfFilesChangeNothingAndTheConsoleNamesTheCause) {
  // Changes the first match in a copy of the package's INF. If the text is not found, the check
  // fails instead of the case quietly running with a good INF.
  auto replace = [&](std::string from, std::string to) {
    std::string s = package_inf_;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // code is the error as the cause text prints it, in hexadecimal with 0x.
  struct Case {
    const char* what;
    std::string inf;
    const char* code;
  } cases[] = {
      {"not text", std::string("\x7f\x45\x4c\x46\x02\x01\x01\0\0\0", 10), "0xe0000100"},
      {"empty", "", "0xe0000100"},
      {"no signature", replace("Signature   = \"$Windows NT$\"\r\n", ""), "0xe0000100"},
      {"a wrong signature", replace("$Windows NT$", "$Windows 9x$"), "0xe0000100"},
      {"a model line naming a missing section", replace("= QuillInstall,", "= NoSuchInstall,"), "0xe0000101"},
      {"AddService without a binary", replace("ServiceBinary = %12%\\TarnQuillDriver.sys\r\n", ""), "0xe0000102"},
      {"a file the package lacks", replace("[QuillFiles]\r\nTarnQuillDriver.sys", "[QuillFiles]\r\nMissing.sys"), "0x2"},
      {"a name leading out of the package", replace("[QuillFiles]\r\nTarnQuillDriver.sys", "[QuillFiles]\r\n..\\TarnQuillDriver.sys"),
       "0x7b"},
      {"a destination leading out of the driver folder", replace("DefaultDestDir = 12", "DefaultDestDir = 12,..\\..\\.."), "0x7b"},
      {"an open quote", replace("\"Tarnfell SDI card\"", "\"Tarnfell SDI card"), "0xe0000003"},
      {"an undefined string", replace("%QuillCard%", "%NoSuchString%"), "0xe0000003"},
      {"a 100,000-character line", package_inf_ + "Long = " + std::string(100000, 'x') + "\r\n", "0xe0000003"},
  };
  // Each refused by the routine, in this process.
  StartMachine(true);
  const std::string inf = package_ + "/Tarnfell.inf";
  // The cases share one machine and store with no reset between them, so checking after each one
  // pins a change on the case that made it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(inf, c.inf);
    const tarnsetup::InstallResult result = tarnsetup::UpdateTarnDriverImpl(inf.c_str());
    EXPECT_EQ(result.updated, 0);
    // This is the check pass's wording; a failure in the update pass reads "the driver update of
    // ... failed", so the match shows where the INF was refused.
    EXPECT_NE(result.cause.find("the INF file " + inf + " cannot be installed"), std::string::npos) << result.cause;
    // The closing bracket makes the match exact: without it "0x2" would also fit a longer code
    // that begins the same way.
    EXPECT_NE(result.cause.find(std::string("(error ") + c.code + ")"), std::string::npos) << result.cause;
    ExpectNothingChanged();
  }
  // The remaining runs are child processes with machines of their own, so this process no longer
  // needs one.
  StopMachine();
  // The console names the cause and exits 1.
  WriteAll(inf, cases[4].inf);
  // The package now holds cases[4], the model line naming a missing section, hence the 0xe0000101
  // expected below.
  Run bad = Console("");  // the default "./Tarnfell.inf"
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Installing driver using INF File ./Tarnfell.inf\n");
  EXPECT_NE(bad.err.find("Driver installation failed: the INF file ./Tarnfell.inf cannot be installed"),
            std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("(error 0xe0000101)"), std::string::npos) << bad.err;
  ExpectNothingChanged();
  // A path longer than 1023 bytes, and a bench without a card of the family.
  Run r = Console(std::string(1100, 'a') + ".inf");
  // 1100 letters and ".inf" make 1104 bytes, over the limit of 1023, so the path is refused before
  // any device is listed.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Driver installation failed: the INF file's path is too long"), std::string::npos) << r.err;
  // The good INF is put back, so the next refusal can come only from the bench, whose bridge chip
  // has a foreign subsystem vendor.
  WriteAll(package_ + "/Tarnfell.inf", package_inf_);
  WriteAll(root_ + "/foreign.txt", "device 10B5:9056 subsys=1234:0210\ndevice 8086:10D3\n");
  r = Console("Tarnfell.inf", root_ + "/foreign.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Driver installation failed: no card of the family is present"), std::string::npos) << r.err;
  ExpectNothingChanged();
}

// Loads the setup library and finds its entries by their exported names, as an outside caller
// does.
TEST_F(Installer, TheCustomActionReadsTheFolderPropertyAndTheDialogEntriesShowNothing) {
  StartMachine(true);
  HMODULE lib = LoadLibraryA("TarnSetupApi.dll");
  ASSERT_NE(lib, nullptr);
  auto msi = reinterpret_cast<UINT(WINAPI*)(MSIHANDLE)>(reinterpret_cast<void*>(GetProcAddress(lib, "TarnMSI")));
  auto dialog = reinterpret_cast<int(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "LoadFirmwareDialog")));
  ASSERT_NE(msi, nullptr);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog(), 0);
  // No property (read as empty) and an unknown session: 1603, nothing installed.
  MSIHANDLE none = tarn::msi::OpenSession({});
  // An empty property passes the size query without asking for more room, so TarnMSI has no folder
  // and returns before it calls the installation routine.
  EXPECT_EQ(msi(none), UINT(ERROR_INSTALL_FAILURE));
  EXPECT_EQ(msi(MSIHANDLE(12345)), UINT(ERROR_INSTALL_FAILURE));
  ExpectNothingChanged();
  // The folder with its trailing separator: that folder's "Tarnfell.inf".
  MSIHANDLE session = tarn::msi::OpenSession({{"TARNFELLDRIVERRELEASEDIR", package_ + "/"}});
  // TarnMSI answers 0 once it has called the routine, so the service entry checked next is what
  // shows that the installation took place.
  EXPECT_EQ(msi(session), 0u);
  EXPECT_EQ(RegistryText(tarn::kernel::ServiceKeyPath("TarnDriverMT"), "ImagePath"),
            "\\SystemRoot\\System32\\drivers\\TarnDriverMT.sys");
  // The new INF may take over the freed name oem0.inf, so the file may exist as long as it does
  // not hold the old bytes.
  EXPECT_FALSE(fs::exists(Store("oem0.inf")) && ReadAll(Store("oem0.inf")) == old_inf_);
  tarn::msi::CloseSession(none), tarn::msi::CloseSession(session);
  FreeLibrary(lib);
}

// A card in use (a handle open on it) keeps its driver until a reboot: the
// installation succeeds and asks for one.
TEST_F(Installer, ACardInUseAsksForAReboot) {
  // The drivers must be there beforehand, or there would be no card to open.
  StartMachine(true);
  // Held open across the whole installation; closing it earlier would free the card and no reboot
  // would be asked for.
  HANDLE card = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(card, INVALID_HANDLE_VALUE);
  const std::string inf = package_ + "/Tarnfell.inf";
  // Starts before the call, because the routine writes its debug lines as it runs.
  tarn::debug::Capture debug;
  const tarnsetup::InstallResult r = tarnsetup::UpdateTarnDriverImpl(inf.c_str());
  EXPECT_EQ(r.error, 0u) << r.cause;
  // Needing a reboot does not count as a failure: both cards are updated, the one in use included.
  EXPECT_EQ(r.updated, 2);
  EXPECT_TRUE(r.reboot);
  EXPECT_NE(debug.Text().find(" Reboot Flag = 1\n"), std::string::npos) << debug.Text();
  CloseHandle(card);
}

// Needs no machine or fixture, since the rule works on the id text alone.
TEST(InstallerSelection, TheFamilysCardsAndNothingElse) {
  // Most refused ids differ from an accepted one in a single field, such as device 9054 for 9056
  // or subsystem vendor 1234 for ABCD, so a failure points at the part of the rule that broke.
  struct Case {
    const char* id;
    bool selected;
  } cases[] = {
      {"PCI\\VEN_ABCD&DEV_0001&SUBSYS_00000000&REV_00", true},
      {"pci\\ven_4579&dev_0950&subsys_12345678", true},
      {"PCI\\VEN_4579&DEV_0951", false},
      {"PCI\\VEN_10B5&DEV_9056&SUBSYS_0010ABCD&REV_01", true},
      {"PCI\\VEN_10B5&DEV_9056&SUBSYS_0210ABCD&REV_00", true},
      {"PCI\\VEN_10B5&DEV_9056&SUBSYS_0730ABCD", true},
      {"PCI\\VEN_10B5&DEV_9056&SUBSYS_0999ABCD", false},  // not a card code
      {"PCI\\VEN_10B5&DEV_9056&SUBSYS_02101234&REV_01", false},
      {"PCI\\VEN_10B5&DEV_9054&SUBSYS_0210ABCD", false},
      {"PCI\\VEN_1172&DEV_0007&SUBSYS_0009ABCD&REV_00", true},
      {"PCI\\VEN_1172&DEV_0007&SUBSYS_00091234", false},
      {"PCI\\VEN_1172&DEV_0008&SUBSYS_0009ABCD", false},
      {"PCI\\VEN_ABCDE&DEV_0001", false},
      {"USB\\VEN_ABCD", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tarnsetup::IsFamilyDevice(c.id), c.selected) << c.id;
}

}  // namespace
