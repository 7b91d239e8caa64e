// The records of the score module: the reliability captions table (spec/watched-words.json, read
// as the built-in table is) and the published local loss, lag band and pressure. The first byte
// picks the reader (byte % 4: '0' the captions table, '1' local loss, '2' the lag band, '3'
// pressure); the rest is the text.
#include <array>

#include "support.hpp"
#include "tolvaran/model/score.hpp"

namespace fuzz = tolvaran::fuzz;
namespace score = tolvaran::score;

namespace {

using Reader = void (*)(std::string_view);

template <class T>
void published(std::string_view text) {
  fuzz::check_reader(text, fuzz::read_as<T>, fuzz::own_writer);
}

constexpr std::array<Reader, 4> readers{
    [](std::string_view text) { fuzz::check_reader(text, &score::WatchedWordsTable::read, fuzz::compact); },
    published<score::LocalLoss>,
    published<score::LagBand>,
    published<score::Pressure>,
};

}  // namespace

TOLVARAN_FUZZ_TARGET(score) {
  fuzz::pick_reader(readers, data, size);
  return 0;
}
