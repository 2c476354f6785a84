#pragma once
// Name rules shared by entity extraction and the name recognisers of the
// graph: entity ids made from names, and the tests that tell a person's name
// or a usable entity name from noise.
#include <string>
#include <string_view>

namespace db {

// The lower-cased type, "-", and the slug of the name: lower-cased, spaces to
// "-", full stops dropped, then only letters, digits and "-" kept.
// make_entity_id("Machine Learning", "Skill") == "skill-machine-learning".
std::string make_entity_id(std::string_view name, std::string_view entity_type);

// Two to four capitalised words that are not job titles, section headings,
// company words or placeholders; name particles (van, de, ...) may stand
// inside.
bool is_plausible_person_name(std::string_view candidate);

// True when `name` is to be rejected for `entity_type`: too short, the type's
// own name, a placeholder or stop word, an implausible person name, or (other
// types) a name with the word "for" or "at".
bool is_noise_name(std::string_view entity_type, std::string_view name);

}  // namespace db
