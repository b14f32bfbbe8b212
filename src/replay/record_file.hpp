// The recording file: a session's market data records with their receive times, written by the
// Recorder and read back by RecordReader for replay and for the JSON dump. The format and its
// pure codec are in record_codec.hpp, the file reader in record_reader.hpp, the JSON dump in
// record_json.hpp; this header brings all three.
#pragma once

#include "replay/record_codec.hpp"
#include "replay/record_json.hpp"
#include "replay/record_reader.hpp"
