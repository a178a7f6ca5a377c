#pragma once
// Card, deck and review-log commands. The pages keep their card data through the SQL plugin;
// these answer fixed results and touch nothing.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qrv::db {

nlohmann::ordered_json get_cards(const std::optional<std::string>& deck_id);
std::optional<nlohmann::ordered_json> get_card(const std::string& id);
std::string insert_card(const nlohmann::ordered_json& card);
void update_card(const std::string& id, const nlohmann::ordered_json& card);
void delete_card(const std::string& id);

nlohmann::ordered_json get_decks();
std::string insert_deck(const nlohmann::ordered_json& deck);
void delete_deck(const std::string& id);

std::string insert_review_log(const nlohmann::ordered_json& log);
nlohmann::ordered_json get_review_logs(const std::string& card_id);

}  // namespace qrv::db
