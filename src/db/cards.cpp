/*
 * Lookups find nothing, even after an insert: the list is an empty array, a single card nullopt, a
 * new id an empty string.
 */
#include "db/cards.hpp"

namespace qrv::db {

nlohmann::ordered_json get_cards(const std::optional<std::string>&) { return nlohmann::ordered_json::array(); }
std::optional<nlohmann::ordered_json> get_card(const std::string&) { return std::nullopt; }
std::string insert_card(const nlohmann::ordered_json&) { return ""; }
void update_card(const std::string&, const nlohmann::ordered_json&) {}
void delete_card(const std::string&) {}

}  // namespace qrv::db
