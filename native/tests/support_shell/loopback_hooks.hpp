// The test build's hooks of the loopback shell (halvorn-corvada-test --serve --test-hooks, and
// the shell tests that start an HttpShell themselves): answers queued for the open and save
// dialogs, tray clicks, and a log of what the page asked of the dialogs and the URL opener.
//   POST /test/dialog/open, /test/dialog/save  body: the next answer (a path, a list, or null)
//   POST /test/tray/<id>                       a click on the tray menu's item <id>
//   GET  /test/shell-log                       {"dialogs": [{kind, options}...], "opened_urls": [...]}
#pragma once
#include <memory>

#include "shell/http/http_shell.hpp"

namespace support_shell {

// A fresh set of hooks (empty queues, empty log) for one shell.
std::shared_ptr<shell::http::HttpShellHooks> loopback_hooks();

}  // namespace support_shell
