// The clip model: defaults, ids, attributes and paths.
#include "Clip.h"

#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace {

TEST(Clip, NewClipDefaults) {
  Clip clip;
  EXPECT_EQ(clip.fileFormat, 2);
  EXPECT_EQ(clip.memoryFormat, 3);
  EXPECT_EQ(clip.timeCodeMode, 3);
  EXPECT_EQ(clip.flags, Clip::FLAG_SCALING);
  EXPECT_EQ(clip.transferCharacteristic, 2);
  EXPECT_EQ(clip.trackMask, 0u);
  EXPECT_EQ(clip.status, 0u);
  EXPECT_EQ(clip.videoMode, 0);
  EXPECT_TRUE(clip.clipPath.full().empty());
  EXPECT_TRUE(clip.videoPath.full().empty());
  EXPECT_TRUE(clip.audioPath.full().empty());
  EXPECT_FALSE(clip.videoFile);
  EXPECT_NE(clip.id, 0u);
  // A clip that never went into a list has no range sets.
  EXPECT_EQ(clip.findAttrib(Clip::kTimeRangeSetId), nullptr);
  EXPECT_EQ(clip.findAttrib(Clip::kTrimRangeSetId), nullptr);
}

TEST(IdPool, SequenceAndWrap) {
  Clip a, b;
  EXPECT_EQ(b.id, a.id + 1);

  IdPool pool;
  EXPECT_EQ(pool.allocate(), 1u);
  EXPECT_EQ(pool.allocate(), 2u);
  // Near the top: ids in use are skipped, 0 is never handed out, and the
  // ids still in use at the bottom are skipped after the wrap.
  pool.markUsed(0xFFFFFFFEu);
  pool.setCounterForTest(0xFFFFFFFCu);
  const UINT32 expected[] = {0xFFFFFFFDu, 0xFFFFFFFFu, 3u, 4u};
  for (UINT32 e : expected) EXPECT_EQ(pool.allocate(), e);

  // The trim pool marks 0 used before its first id.
  EXPECT_TRUE(trimIdPool().inUse(0));
}

TEST(AttribContainer, OwnershipAndDuplicates) {
  Clip clip;
  auto* set = new Clip::TimeRangeSet;
  EXPECT_TRUE(clip.addAttrib(set));
  Clip::TimeRangeSet duplicate;
  EXPECT_FALSE(clip.addAttrib(&duplicate));  // not taken: the caller keeps it
  EXPECT_FALSE(clip.addAttrib(nullptr));
  EXPECT_EQ(clip.findAttrib(102), set);
  auto* range = new Clip::TimeRange(7);
  EXPECT_TRUE(set->addAttrib(range));
  EXPECT_EQ(set->findAttrib(7), range);
  EXPECT_TRUE(clip.removeAttrib(102));
  EXPECT_FALSE(clip.removeAttrib(102));
  EXPECT_EQ(clip.findAttrib(102), nullptr);
}

TEST(FilePath, SetAndSplit) {
  const struct {
    const char* path;
    const char* folder;
    const char* name;
  } sets[] = {
      {"D:\\media\\clip01.arv", "D:\\media\\", "clip01.arv"},
      {"clip01.arv", "", "clip01.arv"},
      {"\\\\srv\\share\\a.mov", "\\\\srv\\share\\", "a.mov"},
  };
  for (const auto& c : sets) {
    SCOPED_TRACE(c.path);
    FilePath p;
    p.set(c.path);
    EXPECT_EQ(p.folder, c.folder);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.full(), c.path);
  }

  std::string drive, dir, name, ext;
  splitPath("D:\\dir\\name.ext", &drive, &dir, &name, &ext);
  EXPECT_EQ(drive + "|" + dir + "|" + name + "|" + ext, "D:|\\dir\\|name|.ext");
  splitPath(std::string(300, 'x') + ".y", &drive, &dir, &name, &ext);
  EXPECT_EQ(name.size(), 255u);
}

TEST(FilePath, ResolveAgainstTheClipFolder) {
  const struct {
    const char* name;
    const char* folder;
    const char* resolvedFolder;
    const char* resolvedName;
  } cases[] = {
      {"sub\\a.mov", "D:\\p\\", "D:\\p\\sub\\", "a.mov"},
      {"E:\\x\\a.mov", "D:\\p\\", "E:\\x\\", "a.mov"},
      {"a.wav", "D:\\p\\", "D:\\p\\", "a.wav"},
      {"sub\\deeper\\a.dpx", "D:\\p\\", "D:\\p\\sub\\deeper\\", "a.dpx"},
      // A network name is absolute: it keeps its own folder.
      {"\\\\srv\\share\\m\\a.mov", "D:\\p\\", "\\\\srv\\share\\m\\", "a.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilePath clipPath;
    clipPath.folder = c.folder;
    FilePath media;
    media.name = c.name;
    media.resolve(clipPath);
    EXPECT_EQ(media.folder, c.resolvedFolder);
    EXPECT_EQ(media.name, c.resolvedName);
  }
}

}  // namespace
