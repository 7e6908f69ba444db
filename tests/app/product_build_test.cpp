// The product is built without the switches only tests may use: it does not
// even link the engine calls that would let a driver steer it, send outside
// windows through a proxy, or trust a certificate the system does not. The
// test build links them, which shows the check reads the imports it claims to.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// The names a program imports from its shared libraries (its undefined
// dynamic symbols); empty when the file is no 64-bit ELF.
std::set<std::string> imported_names(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  Elf64_Ehdr eh;
  if (image.size() < sizeof eh) return names;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh{};
    std::size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (at + sizeof sh <= image.size()) std::memcpy(&sh, image.data() + at, sizeof sh);
    return sh;
  };
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize == 0) continue;
    Elf64_Shdr strings = section(symbols.sh_link);
    for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= symbols.sh_size; off += symbols.sh_entsize) {
      Elf64_Sym sym;
      if (symbols.sh_offset + off + sizeof sym > image.size()) break;
      std::memcpy(&sym, image.data() + symbols.sh_offset + off, sizeof sym);
      if (sym.st_shndx != SHN_UNDEF || sym.st_name == 0 || strings.sh_offset + sym.st_name >= image.size()) continue;
      names.insert(image.c_str() + strings.sh_offset + sym.st_name);
    }
  }
  return names;
}

const char* const kTestOnlyCalls[] = {
    "webkit_web_context_set_automation_allowed",       // a WebDriver session
    "webkit_network_proxy_settings_new",               // outside windows through a proxy
    "webkit_web_context_allow_tls_certificate_for_host",  // the test CA
};

}  // namespace

TEST(ProductBuild, LinksNoneOfTheTestOnlyEngineCalls) {
  const auto product = imported_names(TANDREL_PRODUCT_BINARY);
  const auto test_build = imported_names(TANDREL_TEST_BINARY);
  ASSERT_TRUE(product.count("webkit_web_view_load_uri")) << "no imports read from " << TANDREL_PRODUCT_BINARY;
  for (const char* call : kTestOnlyCalls) {
    EXPECT_EQ(product.count(call), 0u) << call;
    EXPECT_EQ(test_build.count(call), 1u) << call;
  }
}
