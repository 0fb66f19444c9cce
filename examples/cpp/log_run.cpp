// Logs one run into the store named on the command line: a few params, a tag
// and a metric series from a toy training loop, then prints where it went.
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
        kivrel::LocalLogger logger(store, experiment, "cpp-sgd", "examples/cpp/log_run.cpp");
        const double lr = 0.05;
        const int epochs = 100;
        logger.log_param("lr", std::to_string(lr));
        logger.log_param("epochs", std::to_string(epochs));
        logger.add_tag("language", "c++");

        double weight = 0.0;
        const double target = 3.0;
        for (int step = 0; step < epochs; ++step) {
            weight -= lr * 2 * (weight - target);
            logger.log_metric("loss", std::pow(weight - target, 2), step);
        }
        for (const auto& [id, name] : kivrel::get_experiments(store)) {
            std::cout << "experiment " << id << " " << name << "\n";
        }
        std::cout << "run " << logger.run_id() << " in " << logger.run_dir() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "log_run: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
