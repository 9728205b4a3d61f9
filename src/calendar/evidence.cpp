#include "calendar/evidence.h"

#include <algorithm>
#include <array>
#include <set>

#include <unicode/uchar.h>

#include "common/unicode_text.h"
#include "store/lower_case.h"

namespace quorvel::calendar {
namespace {

constexpr std::array<std::string_view, 20> kMeetingServices = {
    "teams.microsoft.com", "teams.live.com", "msteams:", "zoom.us", "zoommtg:",
    "meet.google.com", "hangouts.google.com", "webex.com", "whereby.com", "gotomeeting.com",
    "gotomeet.me", "bluejeans.com", "chime.aws", "meet.jit.si", "join.skype.com",
    "ringcentral.com", "8x8.vc", "dialpad.com", "bigbluebutton", "kmeet.infomaniak.com",
};

constexpr std::array<std::string_view, 15> kHoldTitles = {
    "foco", "busy", "hold", "prep", "focus", "fokus", "break", "admin", "privat", "travel",
    "private", "reserved", "personal", "rezervace", "reserviert",
};

constexpr std::array<std::string_view, 26> kHoldPhrases = {
    "deep work", "focus time", "focus block", "time block", "blocked time", "block time", "lunch break",
    "personal time", "heads down", "out of office", "home office", "do not book", "do not schedule",
    "do not disturb", "no meetings", "no meeting", "keine termine", "nicht storen", "free day", "day off",
    "jour de conge", "dia libre", "ne rusit", "temps de concentration", "tiempo de concentracion",
    "travail concentre",
};

constexpr std::array<std::string_view, 95> kHoldWords = {
    "lunch", "obed", "obiad", "mittagessen", "mittag", "dejeuner", "almuerzo", "pranzo", "almoco", "lounas",
    "frokost", "ebed", "pranz", "pusdienas", "pietus", "обед", "обід", "blok", "block", "blocker", "bloc",
    "blocco", "bloque", "bloqueio", "blokada", "blockad", "blokk", "sperrzeit", "overflow", "placeholder",
    "przerwa", "pauza", "prestavka", "szunet", "tauko", "paus", "pausa", "vacation", "dovolena", "urlaub",
    "vacances", "vacaciones", "vakantie", "wakacje", "ferien", "ferie", "szabadsag", "concediu", "pto", "ooo",
    "wfh", "volno", "wolne", "szabadnap", "frei", "отпуск", "ho", "homeoffice", "commute", "pendeln", "cesta",
    "reise", "podroz", "doktor", "doctor", "lekar", "lekarz", "arzt", "zahnarzt", "dentist", "dentista",
    "dentiste", "dentysta", "medico", "medecin", "tandarts", "orvos", "hygiena", "banka", "bank", "banque",
    "banca", "banco", "kadernictvi", "friseur", "coiffeur", "peluqueria", "fryzjer", "frisor", "gym",
    "workout", "fitko", "fitness", "posilovna", "autoservis",
};

struct Fold {
  std::u32string_view letters;
  std::string_view replacement;
};
constexpr std::array<Fold, 19> kFolds = {{
    {U"àáâãäåāăą", "a"}, {U"æ", "ae"}, {U"çćč", "c"}, {U"ðďđ", "d"}, {U"èéêëēĕėęě", "e"},
    {U"ğģ", "g"}, {U"ìíîïīįı", "i"}, {U"ķ", "k"}, {U"ļł", "l"}, {U"ñńņň", "n"},
    {U"òóôõöøōő", "o"}, {U"ŕř", "r"}, {U"śşšș", "s"}, {U"ß", "ss"}, {U"ţťț", "t"},
    {U"þ", "th"}, {U"ùúûüūůűų", "u"}, {U"ýÿ", "y"}, {U"źżž", "z"},
}};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool title_is_hold(const std::string& folded) {
  if (listed(kHoldTitles, folded)) return true;
  for (auto phrase : kHoldPhrases) {
    if (folded.find(phrase) != std::string::npos) return true;
  }
  // Words are maximal runs of letters and digits; everything else separates them.
  std::string_view rest = folded;
  std::string word;
  auto word_ends = [&] {
    const bool hold = !word.empty() && listed(kHoldWords, word);
    word.clear();
    return hold;
  };
  while (auto cp = first_code_point(rest)) {
    if (u_isalnum(static_cast<UChar32>(cp->value))) {
      word.append(rest.substr(0, cp->size));
    } else if (word_ends()) {
      return true;
    }
    rest.remove_prefix(cp->size);
  }
  return word_ends();
}

}  // namespace

std::string fold_title(std::string_view title) {
  const std::string lowered = lower_case(title);
  std::string out;
  out.reserve(lowered.size());
  std::string_view rest = lowered;
  while (auto cp = first_code_point(rest)) {
    const Fold* fold = nullptr;
    for (const auto& f : kFolds) {
      if (f.letters.find(cp->value) != std::u32string_view::npos) fold = &f;
    }
    out += fold ? fold->replacement : rest.substr(0, cp->size);
    rest.remove_prefix(cp->size);
  }
  return std::string(trim_white_space(out));
}

Evidence meeting_link_evidence(const std::optional<std::vector<std::string>>& participants, std::string_view text,
                               std::string_view title) {
  if (!text.empty()) {
    const std::string lowered = lower_case(text);
    for (auto pattern : kMeetingServices) {
      if (lowered.find(pattern) != std::string::npos) return Evidence::Meeting;
    }
  }
  if (participants) {
    std::set<std::string> seen;
    for (const auto& p : *participants) {
      std::string address = lower_case(trim_white_space(p));
      if (address.empty()) continue;
      seen.insert(std::move(address));
      if (seen.size() >= 2) return Evidence::Meeting;
    }
    return Evidence::Hold;
  }
  const std::string folded = fold_title(title);
  if (folded.empty()) return Evidence::Unknown;
  return title_is_hold(folded) ? Evidence::Hold : Evidence::Unknown;
}

}  // namespace quorvel::calendar
