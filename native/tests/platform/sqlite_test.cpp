#include "platform/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

namespace {

using vir::platform::SqliteDatabase;
using vir::platform::SqliteStep;
using vir::platform::SqliteTransaction;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vir-sqlite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  SqliteDatabase open_table() {
    auto db = SqliteDatabase::open(dir_ / "t.sqlite3", SqliteDatabase::Create::Yes);
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(db->execute("CREATE TABLE IF NOT EXISTS t (k TEXT UNIQUE NOT NULL, n INTEGER, b BLOB)"));
    return std::move(*db);
  }

  std::filesystem::path dir_;
};

TEST_F(SqliteTest, RoundTripsTextIntegerAndBlobIncludingEmptyBlob) {
  auto db = open_table();
  auto insert = db.prepare("INSERT INTO t (k, n, b) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert);
  const std::vector<std::uint8_t> bytes{0, 1, 255};
  ASSERT_TRUE(insert->bind_text(1, std::string("a\0b", 3)));
  ASSERT_TRUE(insert->bind_int64(2, INT64_MIN));
  ASSERT_TRUE(insert->bind_blob(3, bytes));
  ASSERT_EQ(insert->step().value(), SqliteStep::Done);
  ASSERT_TRUE(insert->reset());
  ASSERT_TRUE(insert->bind_text(1, "empty"));
  ASSERT_TRUE(insert->bind_null(2));
  ASSERT_TRUE(insert->bind_blob(3, {}));
  ASSERT_EQ(insert->step().value(), SqliteStep::Done);

  auto select = db.prepare("SELECT k, n, b FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step().value(), SqliteStep::Row);
  EXPECT_EQ(select->column_text(0).value(), std::string("a\0b", 3));
  EXPECT_EQ(select->column_int64(1).value(), INT64_MIN);
  EXPECT_EQ(select->column_blob(2).value(), bytes);
  ASSERT_EQ(select->step().value(), SqliteStep::Row);
  EXPECT_FALSE(select->column_int64(1).has_value()) << "NULL is not read as 0";
  EXPECT_TRUE(select->column_blob(2).value().empty());
  EXPECT_FALSE(select->column_text(2).has_value()) << "a blob is not read as text";
  EXPECT_EQ(select->step().value(), SqliteStep::Done);
}

TEST_F(SqliteTest, UniqueViolationIsAnErrorWithItsCode) {
  auto db = open_table();
  ASSERT_TRUE(db.execute("INSERT INTO t (k) VALUES ('x')"));
  auto again = db.execute("INSERT INTO t (k) VALUES ('x')");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code & 0xff, SQLITE_CONSTRAINT);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = open_table();
  {
    auto tx = SqliteTransaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t (k) VALUES ('dropped')"));
  }
  {
    auto tx = SqliteTransaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t (k) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  auto select = db.prepare("SELECT group_concat(k) FROM t");
  ASSERT_EQ(select->step().value(), SqliteStep::Row);
  EXPECT_EQ(select->column_text(0).value(), "kept");
}

TEST_F(SqliteTest, OpenWithoutCreateRefusesAMissingFile) {
  EXPECT_FALSE(SqliteDatabase::open(dir_ / "missing.sqlite3", SqliteDatabase::Create::No).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.sqlite3"));
}

}  // namespace
