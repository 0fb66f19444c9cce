// Logs one run into the store named on the command line: a few params, a tag
// and metric series from a toy training loop (a nested key among them), then
// prints where it went. The run is RUNNING while it trains and FINISHED at
// the end; an exception out of the loop would record it FAILED.
//
//   log_run STORE [EXPERIMENT]
#include <kivrel/kivrel.hpp>

#include <cmath>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: " << argv[0] << " STORE [EXPERIMENT]\n";
        return 2;
    }
    const std::string store = argv[1];
    const std::string experiment = argc == 3 ? argv[2] : "kivrel-cpp-demo";
    try {
        kivrel::Run run(store, experiment, "cpp-sgd", "examples/cpp/log_run.cpp");
        const double lr = 0.05;
        const int epochs = 100;
        run.log_param("lr", std::to_string(lr));
        run.log_param("epochs", std::to_string(epochs));
        run.set_tag("language", "c++");

        double weight = 0.0;
        const double target = 3.0;
        for (int step = 0; step < epochs; ++step) {
            weight -= lr * 2 * (weight - target);
            run.log_metrics({{"loss", std::pow(weight - target, 2)}, {"train/weight", weight}}, step);
        }
        run.end();
        for (const auto& [id, name] : kivrel::get_experiments(store)) {
            std::cout << "experiment " << id << " " << name << "\n";
        }
        std::cout << "run " << run.run_id() << " in " << run.run_dir() << " is " << kivrel::status_name(run.status())
                  << "\n";
    } catch (const std::exception& error) {
        std::cerr << "log_run: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
