// A log destination for in-process tests: every record written while a RecordSink is installed,
// as a destination receives it. Header only, so that the harness library itself needs no logger;
// the tests that include it link the support library anyway.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kr_logger.h"

namespace kr_test {

class RecordSink {
 public:
  RecordSink() {
    KrLogStream::read_config_ = false;  // no settings file: records must not touch /opt/korvane
    KrLogStream::clear_loggers();
    KrLogStream::set_default_loggers(std::make_unique<Destination>(records_));
  }
  ~RecordSink() { KrLogStream::clear_loggers(); }
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  const std::vector<std::string>& records() const { return *records_; }

  // The records of one level ("Error", "Warning", "Info").
  std::vector<std::string> of_level(const std::string& level) const {
    std::vector<std::string> chosen;
    for (const auto& record : *records_) {
      if (record.find(level + ": ") != std::string::npos) chosen.push_back(record);
    }
    return chosen;
  }

  void clear() { records_->clear(); }

 private:
  class Destination : public KrDestination::KrLogger {
   public:
    explicit Destination(std::shared_ptr<std::vector<std::string>> records) : records_(std::move(records)) {}

   protected:
    int write_log_impl(const std::string& text) override {
      records_->push_back(text);
      return 0;
    }

   private:
    std::shared_ptr<std::vector<std::string>> records_;
  };

  std::shared_ptr<std::vector<std::string>> records_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace kr_test
