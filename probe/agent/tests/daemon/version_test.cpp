
namespace tolvaran::agent {
namespace {

TEST_F(VersionTest, AutomaticInstallsWaitTheDevicesSpreadThenAnHourTwiceThenADay) {
  write_stub();
  auto d = make("https://sink.example", true);
  log::Capture capture;
  d->update_notice = update::UpdateNotice{"0.2.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1};
  d->install_directive = wire::InstallDirective{"auto", std::nullopt};
  const double spread = static_cast<double>(autoupdate::install_spread_s("d_0123456789ABCDEFGHJKMNPQRS"));
  auto installs = [&] { return count(capture.sink(), "update: installing 0.2.0 unattended (automatic)"); };
  struct Step {
    double at;  // seconds after the version was first seen
    std::size_t installs;
  };
  const double first = spread;
  const Step steps[] = {
      {0.0, 0},                             // first seen: the spread starts
      {spread - 30.0, 0},                   //
      {first, 1},                           // the spread is over
      {first + 3570.0, 1},                  // an hour after the first
      {first + 3600.0, 2},                  //
      {first + 7200.0, 3},                  // an hour after the second
      {first + 7200.0 + 86370.0, 3},        // from the third on, a day
      {first + 7200.0 + 86400.0, 4},
  };
  for (const Step& step : steps) {
    d->last_install_look = 0.0;
    d->install_step(t0 + step.at);
    EXPECT_EQ(installs(), step.installs) << step.at;
  }
  EXPECT_EQ(d->auto_update_state.attempts, 4u);

  // A newer version starts its own count, but not while watching has just resumed.
  d->update_notice->latest = "0.3.0";
  d->watching_since = t0 + 200000.0;
  d->last_install_look = 0.0;
  d->install_step(t0 + 200000.0 + spread + 599.0);
  EXPECT_EQ(count(capture.sink(), "update: installing 0.3.0 unattended (automatic)"), 0u);
  EXPECT_EQ(d->auto_update_state.seen, (autoupdate::Stamp{"0.3.0", static_cast<std::int64_t>(t0 + 200000.0 + spread + 599.0)}));
}

TEST_F(VersionTest, TheRestoreTakesTheNoticeWithItsLinksVettedAndTheUpdateState) {
  {
    auto id = identity::Identity::load_or_create(state());
    ASSERT_TRUE(id && id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", "https://sink.example"));
    auto history = store::Store::open(state() / "history.db");
    ASSERT_TRUE(history);
    update::UpdateNotice stored{"0.2.0", "https://other.example/x.tar.gz", "ab", "https://sink.example/notes",
                                std::nullopt, 5};
    stored.save(*history);
    ASSERT_TRUE(history->meta_set(store::meta_key::auto_update_state,
                                  R"({"seen":["0.2.0",5],"attempted":null,"attempts":0,"handled_request":3})"));
  }
  log::Capture capture;
  auto d = make(std::nullopt);
  ASSERT_TRUE(d->update_notice);
  EXPECT_FALSE(d->update_notice->download_url);
  EXPECT_EQ(d->update_notice->notes_url, "https://sink.example/notes");
  EXPECT_TRUE(capture.sink().contains("stored version notice: the sink's download address was refused and not kept: "));
  EXPECT_EQ(d->auto_update_state.handled_request, 3);
  EXPECT_EQ(d->auto_update_state.seen, (autoupdate::Stamp{"0.2.0", 5}));
}

}  // namespace
}  // namespace tolvaran::agent
