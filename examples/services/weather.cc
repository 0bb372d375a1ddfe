// weather: publishes a reading every second (or every WEATHER_PERIOD_MS) and
// answers requests with the latest one.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kit/tavo_service.h"

int main() {
    tavo::service::Conn bus;
    const char* p = std::getenv("WEATHER_PERIOD_MS");
    // A missing, zero, negative or non-numeric WEATHER_PERIOD_MS (atoi gives 0) falls back to 1000
    // ms.
    int period = p ? std::atoi(p) : 1000;
    if (period <= 0) period = 1000;
    // mu guards tick and every write to bus, shared by the publisher thread and the reply loop.
    std::mutex mu;
    int tick = 0;
    std::thread publisher([&] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(period));
            std::lock_guard lk(mu);
            ++tick;
            // Temperature cycles through 10 to 16; tick 9 gives 12. Every fifth tick adds a storm
            // alert of level tick % 3 + 1 (tick 10 gives 2), and a failed alert write ends the
            // thread.
            int temp = 10 + tick % 7;
            bus.Publish("weather/temperature", "UPDATE", "reading",
                        {{"celsius", temp}, {"tick", tick}});
            if (tick % 5 == 0)
                if (!bus.Publish("weather/alerts/storm", "ALERT", "storm",
                                 {{"level", tick % 3 + 1}}))
                    return;
        }
    });
    // The detached publisher ends with the process when Next reports the closed pipe.
    publisher.detach();
    while (auto r = bus.Next()) {
        std::lock_guard lk(mu);
        bus.Reply(r->id, {{"tick", tick}, {"celsius", 10 + tick % 7}});
    }
    return 0;
}
