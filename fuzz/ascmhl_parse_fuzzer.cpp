// Feeds arbitrary bytes to the ASC MHL manifest and chain parsers. Neither may crash; whatever
// either accepts must build again, and the built text must parse to the same structures and
// build to the same text (parse(build(parse(x))) == parse(x)). The directory hashes of any
// accepted manifest's files are computed too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "integrity/ascmhl.h"
#include "text_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamzel;
  const char* text = reinterpret_cast<const char*>(data);

  const ParsedMhl manifest = parseMhl(text, size);
  if (manifest.ok()) {
    std::string problem;
    const std::string built = buildMhl(manifest.manifest, &problem);
    if (built.empty()) fail("an accepted manifest does not build", problem);
    const ParsedMhl again = parseMhl(built.data(), built.size());
    if (!again.ok()) fail("a built manifest does not parse", again.problem);
    if (!(again.manifest == manifest.manifest)) fail("the manifest changed on the way", built);
    if (buildMhl(again.manifest) != built) fail("the manifest text changed on the way", built);
    computeMhlDirectoryHashes(manifest.manifest.files, {}, &problem);
  }

  const ParsedMhlChain chain = parseMhlChain(text, size);
  if (chain.ok()) {
    std::string problem;
    const std::string built = buildMhlChain(chain.chain, &problem);
    if (built.empty()) fail("an accepted chain does not build", problem);
    const ParsedMhlChain again = parseMhlChain(built.data(), built.size());
    if (!again.ok()) fail("a built chain does not parse", again.problem);
    if (!(again.chain == chain.chain)) fail("the chain changed on the way", built);
  }
  return 0;
}
