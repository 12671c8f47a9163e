// Feeds arbitrary bytes to the shard lock parser, as a lock another run is writing or a user
// changed. It must never crash; a lock it takes for whole has a token of 16 hex digits and
// formats to a text that parses to the same lock and the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/shard.h"
#include "text_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tamzel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ShardLock lock;
  if (!parseShardLock(text, lock)) return 0;
  if (lock.token.size() != 16 ||
      lock.token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    fail("a lock without a whole token", text);
  }
  const std::string formatted = formatShardLock(lock);
  ShardLock again;
  if (!parseShardLock(formatted, again)) fail("a formatted lock does not parse", formatted);
  // The process start is written only beside the process space it belongs to.
  if (again.host != lock.host || again.pid != lock.pid || again.system != lock.system ||
      (!lock.system.empty() && again.pidStarted != lock.pidStarted) ||
      again.started != lock.started || again.refreshed != lock.refreshed ||
      again.token != lock.token) {
    fail("the lock changed on the way", formatted);
  }
  if (formatShardLock(again) != formatted) fail("the lock's text changed on the way", formatted);
  (void)shardLockHeld(lock, lock.refreshed);
  return 0;
}
