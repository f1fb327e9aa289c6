// Console texts: the Czech prompts, messages and help screens of the
// programs. They are written in the source as UTF-8 and shown in the
// console's code page: UTF-8 on a terminal whose locale reads UTF-8, the
// Kamenický code page everywhere else (files, pipes, other locales), one byte
// per character, as the programs' console has always spoken.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "morvalik/version.h"
#include "textstream/program.h"
#include "textstream/textstream.h"

class ConsoleText {
 public:
  // A character outside the Kamenický code page fails the build.
  consteval ConsoleText(const char* text) {
    for (std::size_t i = 0; text[i] != '\0';) {
      std::size_t start = i;
      char32_t character = decodeUtf8(text, i);
      while (start < i) utf8_[utf8Length_++] = static_cast<std::uint8_t>(text[start++]);
      kamenicky_[kamenickyLength_++] = toKamenicky(character);
    }
  }

  ByteView kamenicky() const { return {kamenicky_.data(), kamenickyLength_}; }
  ByteView utf8() const { return {utf8_.data(), utf8Length_}; }

 private:
  static constexpr std::size_t capacity = 160;

  static consteval char32_t decodeUtf8(const char* text, std::size_t& i) {
    auto unit = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(text[k]));
    };
    char32_t lead = unit(i);
    if (lead < 0x80) {
      i += 1;
      return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
      i += 2;
      return ((lead & 0x1F) << 6) | (unit(i - 1) & 0x3F);
    }
    throw "only one- and two-byte characters occur in the console texts";
  }

  static consteval std::uint8_t toKamenicky(char32_t character) {
    if (character < 0x80) return static_cast<std::uint8_t>(character);
    constexpr std::u32string_view upperHalf = U"ČüéďäĎŤčěĚĹÍľĺÄÁÉžŽôöÓůÚýÖÜŠĽÝŘťáíóúňŇŮÔšřŕŔ";
    std::size_t index = upperHalf.find(character);
    if (index == std::u32string_view::npos) throw "a character outside the Kamenický code page";
    return static_cast<std::uint8_t>(0x80 + index);
  }

  std::array<std::uint8_t, capacity> kamenicky_{};
  std::size_t kamenickyLength_ = 0;
  std::array<std::uint8_t, capacity> utf8_{};
  std::size_t utf8Length_ = 0;
};

// The text in the console's code page.
inline ByteView consoleBytes(const ConsoleText& text) {
  return consoleUsesUtf8() ? text.utf8() : text.kamenicky();
}

// Writes the text to standard output, then CR LF.
inline void writeConsoleLine(const ConsoleText& text) {
  standardOutput.write(consoleBytes(text));
  standardOutput.endLine();
}

// Writes the program's name, a space and the version of the programs, then
// CR LF: the answer to --version.
inline void writeVersionLine(std::string_view program) {
  standardOutput.write(asBytes(program));
  standardOutput.writeByte(' ');
  standardOutput.write(asBytes(morvalik::version));
  standardOutput.endLine();
}

// Whether the first argument is exactly `word` ("--help", "--version").
inline bool firstArgumentIs(std::string_view word) {
  ByteView first = argument(1);
  return argumentCount() >= 1 && first.size() == word.size() &&
         std::equal(first.begin(), first.end(), word.begin(), [](std::uint8_t byte, char wanted) {
           return byte == static_cast<std::uint8_t>(wanted);
         });
}

// Answers the standard options when the first argument is one of them, and
// then ends the program with 0: --help writes the lines of `help`, --version
// the program's name and version.
inline void answerStandardOptions(std::string_view program, std::span<const ConsoleText> help) {
  if (firstArgumentIs("--help")) {
    for (const ConsoleText& line : help) writeConsoleLine(line);
    endProgram(0);
  }
  if (firstArgumentIs("--version")) {
    writeVersionLine(program);
    endProgram(0);
  }
}
