// check_update: whether the maker's version document announces a release newer than ours.
#include "backend/settings.hpp"
#include "backend/update_check.hpp"
#include "lib/dispatch.hpp"

namespace lib {

void register_update_commands() {
  register_command("check_update", [](AppState&, const Invocation&) -> hc::Expected<Reply> {
    auto info = backend::check_update(backend::web_service_origin());
    if (!info) return hc::fail(info.error());
    return Reply::of(json{{"current", info->current},
                          {"latest", info->latest},
                          {"notes", info->notes},
                          {"update_available", info->update_available},
                          {"url", info->url}});
  });
}

}  // namespace lib
