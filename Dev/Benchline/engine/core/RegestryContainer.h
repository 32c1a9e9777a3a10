// Named values under one key of the current user's registry, each the default
// value of a sub-key of its name (the RegistryRoot convention). A child
// container is the sub-key of the same name, so values and children share one
// name space. A container whose key did not open stores and reads nothing.
#pragma once

#include <string>

#include "DataContainer.h"
#include "RegistryRoot.h"

class RegestryContainer : public DataContainer {
 public:
  explicit RegestryContainer(const std::string& path);
  ~RegestryContainer() override;

  bool setDouble(const DataText& name, double value) override;
  bool setInt(const DataText& name, int value) override;
  bool setString(const DataText& name, const DataText& value) override;
  // Adds every sub-key whose default value reads as text to what is held.
  bool load() override;
  // The sub-key of that name, owned by the caller.
  DataContainer* createChild(const DataText& name) override;
  // Deletes every sub-key of the key with all below it.
  void deleteTree();

  bool opened() const { return m_opened; }
  const std::string& path() const { return m_path; }

 private:
  RegistryRoot m_key;
  std::string m_path;
  bool m_opened = false;
};
