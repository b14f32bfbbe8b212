/*
 * Builds one flat JSON object per record and appends it to the caller's string as a single line.
 * The keys common to all records go in first, then a visitor adds those of the payload to the same
 * object, whose ordered type keeps them in insertion order.
 */
#include "replay/record_json.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

namespace depthscope::replay {

namespace {

using Json = nlohmann::ordered_json;

std::string_view side_text(core::BookSide side) noexcept {
  return side == core::BookSide::Bid ? "bid" : "ask";
}

// The fields of each payload, named as in the file.
struct JsonFields {
  Json& j;

  void operator()(const SessionMarker& p) {
    j["symbol"] = p.symbol;
    j["transport"] = p.transport;
  }
  void operator()(const core::DepthUpdate& p) {
    j["position"] = p.position;
    j["operation"] = operation_code(p.operation);
    j["side"] = side_text(p.side);
    j["price"] = p.price;
    j["size"] = p.size;
    j["market_maker"] = p.market_maker;
  }
  void operator()(const core::TradeUpdate& p) {
    // Assigning to "time" here would overwrite the receive time already in the object.
    j["trade_time"] = p.time;
    j["price"] = p.price;
    j["size"] = p.size;
    j["exchange"] = p.exchange;
  }
  void operator()(const core::RtVolumeUpdate& p) {
    j["total_volume"] = p.total_volume;
    j["vwap"] = p.vwap;
  }
  void operator()(const core::CompanyMessage& p) {
    // Returns before an empty message is dereferenced, leaving just t, time and kind.
    if (!p) return;
    j["long_name"] = p->long_name;
    j["industry"] = p->industry;
    j["category"] = p->category;
  }
  void operator()(const DepthStatusText& p) { j["text"] = p.text; }
  void operator()(const core::LuldUpdate& p) {
    j["limit_up"] = p.limit_up;
    j["limit_down"] = p.limit_down;
  }
};

}  // namespace

void append_json_line(const Record& record, std::string& out) {
  Json j;
  j["t"] = record.time_ns;
  j["time"] = utc_text(record.time_ns);
  j["kind"] = kind_text(record.payload);
  std::visit(JsonFields{j}, record.payload);
  // Indent -1 puts no line breaks in the output, so each record stays on one line; the replace
  // handler keeps dump() from throwing on invalid UTF-8.
  out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
}

}  // namespace depthscope::replay
