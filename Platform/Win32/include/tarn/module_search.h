// Where LoadLibrary looks for a module given by bare name ("Name.dll" ->
// libName.so, or a file of exactly that name): the folder of the module that
// asks, then the program's folder, then the plug-in folders named here and in
// TARNFELL_PLUGIN_PATH (':'-separated POSIX folders), in that order. The
// current folder is never searched.
#pragma once

#include <string>
#include <vector>

namespace tarn::modules {

void AddPluginFolder(const std::string& posix_folder);
void RemovePluginFolder(const std::string& posix_folder);
// The configured plug-in folders: those added here, then the environment's.
std::vector<std::string> PluginFolders();

// The files a bare or path module name may load from, in search order.
std::vector<std::string> CandidateFiles(const std::string& module_name, const std::string& asking_folder);

}  // namespace tarn::modules
