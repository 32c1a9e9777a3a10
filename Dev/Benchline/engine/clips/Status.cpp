/*
 * Holds the one application-wide state object: the current project, the window title built from
 * it, and the device whose mode list decides which video modes are supported. While the object
 * lives, a registered mode check asks that device.
 */
#include "Status.h"

#include <Loomset.h>

#include "AppServices.h"
#include "FormatTables.h"

Status& Status::instance() {
  static Status status;
  return status;
}

namespace {
bool cardListsMode(int mode) { return Status::instance().isVideoModeSupported(mode); }
}  // namespace

Status::Status() : m_project(new Project) { setCardModeCheck(&cardListsMode); }

Status::~Status() {
  // Cleared first, so the check cannot call into this object while it closes down.
  setCardModeCheck(nullptr);
  close();
}

void Status::setTitle(const std::string& text) {
  std::string title = "Arvenna 3.8.3 ";
  if (m_project) {
    title += m_project->folder + m_project->name;
    if (m_project->modified) title += "*";
  }
  title += " " + text;
  uiSetMainWindowTitle(title);
}

Project* Status::newProject() {
  m_project.reset(new Project);
  return m_project.get();
}

bool Status::isVideoModeSupported(int mode) {
  if (device == nullptr) return false;
  const int count = device->count_video_mode(0);
  // Modes are numbered from 1, so count itself is a valid index.
  for (int index = 1; index <= count; ++index)
    if (device->enum_video_mode(index, 0) == mode) return true;
  return false;
}
