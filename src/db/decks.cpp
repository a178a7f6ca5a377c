/*
 * Ignores its arguments, so get_decks gives an empty array even after insert_deck.
 */
#include "db/cards.hpp"

namespace qrv::db {

nlohmann::ordered_json get_decks() { return nlohmann::ordered_json::array(); }
std::string insert_deck(const nlohmann::ordered_json&) { return ""; }
void delete_deck(const std::string&) {}

}  // namespace qrv::db
