#include "relay/control_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/utf8.hpp"

namespace depthscope::control_text {

namespace {

using Json = nlohmann::json;

// Which member of the top-level object, or of its "data" object, a value belongs to.
enum class Member : std::uint8_t { Other, Type, Data, LimitUp, LimitDown };

Type type_of(std::string_view name) {
  if (name == "Ping") return Type::Ping;
  if (name == "Status") return Type::Status;
  if (name == "Luld") return Type::Luld;
  return Type::Other;
}

// SAX handler: counts open containers and records the members of Scan as they pass by. Values
// at level 0 are the text's own value, at level 1 the members of the top-level object, at
// level 2 the members of a level-1 object (only the "data" object's matter).
class Scanner {
 public:
  explicit Scanner(Scan& out) : out_(out) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(Json::number_integer_t v) { return scalar(static_cast<double>(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(static_cast<double>(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(v); }
  bool string(Json::string_t& v) {
    if (depth_ == 1 && top_member_ == Member::Type) {
      out_.type = type_of(v);
      return true;
    }
    return scalar(std::nullopt);
  }
  bool binary(Json::binary_t&) { return scalar(std::nullopt); }

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      top_member_ = name == "type" ? Member::Type : name == "data" ? Member::Data : Member::Other;
    } else if (depth_ == 2 && in_data_) {
      data_member_ = name == "limit_up"     ? Member::LimitUp
                     : name == "limit_down" ? Member::LimitDown
                                            : Member::Other;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A value that is not a container (numbers carry their value).
  bool scalar(std::optional<double> number) {
    if (depth_ == 1) {
      member_value(false);
    } else if (depth_ == 2 && in_data_) {
      data_value(number);
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      out_.object = object;
    } else if (depth_ == 1) {
      member_value(object);
    } else if (depth_ == 2 && in_data_) {
      data_value(std::nullopt);
    }
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;  // stops the parse
    }
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  // A member of the top-level object gets a value; `object` when it is an object.
  void member_value(bool object) {
    in_data_ = false;
    if (top_member_ == Member::Type) {
      out_.type = Type::None;  // not a text
    } else if (top_member_ == Member::Data) {
      // A repeated "data" replaces the earlier one, limits included.
      out_.has_data = true;
      out_.limit_up.reset();
      out_.limit_down.reset();
      in_data_ = object;
    }
  }

  // A member of the "data" object gets a value (a number, or nothing usable).
  void data_value(std::optional<double> number) {
    if (data_member_ == Member::LimitUp) out_.limit_up = number;
    if (data_member_ == Member::LimitDown) out_.limit_down = number;
  }

  Scan& out_;
  std::size_t depth_ = 0;
  Member top_member_ = Member::Other;
  Member data_member_ = Member::Other;
  bool in_data_ = false;  // the open level-1 object is the "data" member
  bool too_deep_ = false;
};

// Appends `text` as a JSON string: '"', '\' and control characters escaped, every other byte
// unchanged.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Scan scan(std::string_view text) {
  Scan out;
  if (text.size() > kMaxTextBytes) {
    out.outcome = Outcome::TooLarge;
    return out;
  }
  Scanner scanner(out);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &scanner);
  if (ok) {
    out.outcome = Outcome::Json;
  } else {
    out.outcome = scanner.too_deep() ? Outcome::TooDeep : Outcome::NotJson;
  }
  if (out.outcome != Outcome::Json || !out.object) {
    // Only a valid top-level object has members.
    out.object = out.outcome == Outcome::Json && out.object;
    out.type = Type::None;
    out.has_data = false;
    out.limit_up.reset();
    out.limit_down.reset();
  }
  return out;
}

std::string request(std::string_view action, std::string_view key, std::string_view value) {
  std::string out = R"({"action":)";
  append_json_string(out, action);
  out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
  append_json_string(out, value);
  out.push_back('}');
  return out;
}

std::string ws_subscribe_request(std::string_view symbol) {
  if (!core::utf8::valid(symbol)) {
    // The JSON writer's refusal, thrown with its own text.
    (void)Json(std::string(symbol)).dump();
  }
  return request("subscribe", "symbol", symbol);
}

}  // namespace depthscope::control_text
