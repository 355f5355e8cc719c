# Helpers shared by the programs, the tests and the benchmarks.

# All third-party libraries the front's subsystems may use; the lowest layer
# (front_core) links them, and every library above gets them through it.
add_library(front_deps INTERFACE)
target_link_libraries(front_deps INTERFACE
  Threads::Threads CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  nlohmann_json::nlohmann_json PkgConfig::LOG4CPLUS PkgConfig::TINYXML2 PkgConfig::LIBUV)

# The subsystem libraries, lowest first; each may use only those before it.
# scripts/check_layers.py holds the same order for the includes.
set(FRONT_LAYERS core log ledger events device mq shell app role)

# What each subsystem library links: the layers right below it that it uses
# (the rest come through those). No library links one above it, so the link
# graph has no cycle and needs no rescanned group.
set(FRONT_core_DEPS front_deps)
set(FRONT_log_DEPS front_core)
set(FRONT_ledger_DEPS front_log)
set(FRONT_events_DEPS front_ledger)
set(FRONT_device_DEPS front_events)
set(FRONT_mq_DEPS front_device front_ledger front_log rocketmq_client)
set(FRONT_shell_DEPS front_mq)
set(FRONT_app_DEPS front_shell front_mq front_device front_events front_ledger front_log front_core)
set(FRONT_role_DEPS front_app)
