/*
 * Discards the log it is given, so reading back gives an empty array.
 */
#include "db/cards.hpp"

namespace qrv::db {

std::string insert_review_log(const nlohmann::ordered_json&) { return ""; }
nlohmann::ordered_json get_review_logs(const std::string&) { return nlohmann::ordered_json::array(); }

}  // namespace qrv::db
