// The page's shortcut routes on a real server: create makes the menu entry and desktop
// launcher of the server's app folder and logs the result; status lists what exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fake_tools.hpp"
#include "support/server_process.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

class ShortcutRoutes : public ServerTest {};

TEST_F(ShortcutRoutes, CreateThenStatus) {
  std::string menu = dir.file("home/data/applications/orvellaplus-orvella.desktop");
  std::string desk = dir.file("home/Desktop/orvellaplus-orvella.desktop");
  std::string prog = dir.file("app/launcher/bin/linux-amd64/orvellaplus");

  // Without its program the entry is still written, and the problem reported.
  HttpResult r = pagePost("/__shortcut/create", "");
  EXPECT_EQ(r.status, 200);
  auto v = jsonParse(r.body);
  ASSERT_TRUE(v && v->is_object()) << r.body;
  const json::object& o = v->as_object();
  EXPECT_EQ(o.at("ok"), false);
  const std::string errors = R"(["The app program is missing or can't be run: )" + prog + R"("])";
  const std::string notes = R"(["No Desktop folder, so no desktop icon (the menu entry works)."])";
  const std::string menuItem = R"j({"kind":"menu","label":"Applications menu (Office)","path":")j" + menu + R"("})";
  const std::string deskItem = R"({"kind":"desktop","label":"Desktop","path":")" + desk + R"("})";
  EXPECT_EQ(jsonWrite(o.at("errors")), errors);
  EXPECT_EQ(jsonWrite(o.at("notes")), notes);
  EXPECT_EQ(jsonWrite(o.at("items")), "[" + menuItem + "]");
  EXPECT_NE(readText(server->stateDir() + "/server.log").value_or("").find(
                "shortcuts: ok=false 1 made [The app program is missing or can't be run: " + prog + "]"),
            std::string::npos);

  // With the program and a desktop folder both shortcuts are made.
  fs::create_directories(fs::path(prog).parent_path());
  std::ofstream(prog) << "#!/bin/sh\n";
  fs::create_directories(dir.file("home/Desktop"));
  r = pagePost("/__shortcut/create", "");
  EXPECT_EQ(r.body, R"({"ok":true,"platform":"linux","items":[)" + menuItem + "," + deskItem + "]}");
  EXPECT_TRUE(fs::exists(desk));
  r = pagePost("/__shortcut/status", "");
  EXPECT_EQ(r.body, R"({"ok":true,"platform":"linux","items":[)" + menuItem + "," + deskItem + "]}");
}
