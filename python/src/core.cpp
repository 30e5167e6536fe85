// pipidecay._core: the compiled half of the Python package. It wraps pipidecay::Model
// with flat float64 / complex128 arrays in and out; broadcasting, the coefficient forms and
// the progress bar live in the pure-Python wrapper (pipidecay/_model.py). Every call that
// computes releases the GIL; invalid arguments raise ValueError with the reason.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <complex>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/model.h"

namespace py = pybind11;

namespace {

using pipidecay::Channel;
using pipidecay::Model;
using pipidecay::ModelOptions;
using pipidecay::complex;

// Contiguous float64 array of any shape, converted from any array-like.
using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Flat view of the values of a: the wrapper passes 1-D arrays, but any contiguous
// array is read in C order.
std::size_t flat_size(const RealArray& a) { return static_cast<std::size_t>(a.size()); }

void require_same_size(const RealArray& x, const RealArray& y)
{
    if (x.size() != y.size())
        throw std::invalid_argument("x and y hold " + std::to_string(x.size()) + " and " +
                                    std::to_string(y.size()) + " values; they must match");
}

Channel channel_of(const std::pair<int, int>& p) { return Channel{p.first, p.second}; }

// The constructor runs on a thread of its own while the calling thread waits, asking
// Python every 50 ms whether a signal arrived (PyErr_CheckSignals, with the GIL): Ctrl-C
// sets the stop flag of the precomputation, which its stages and long loops ask, and the
// KeyboardInterrupt is raised here at once. A precomputation that has not stopped within
// a second (the literal solver's LU factorisation cannot be stopped once it runs) is left
// to finish on its own thread, which drops its result; the interpreter goes on.
//
// The progress callback calls back into Python with the GIL held, from the constructor's
// thread. A Python exception raised there is kept (the precomputation is not interrupted
// halfway) and re-raised once the constructor has returned; later calls are skipped.
struct Construction {
    std::atomic<bool> stop{false};
    bool detached = false;       // left running (under lock)
    bool abandoned = false;      // the caller has gone (read and written with the GIL)
    py::object callback;         // None or callable(fraction, stage); touched with the GIL
    std::exception_ptr callback_error;
    std::mutex lock;
    std::condition_variable finished_cv;
    bool finished = false;
    std::unique_ptr<Model> model;
    std::exception_ptr error;
};

// Constructions left running after Ctrl-C. A process that ends while OpenBLAS factorises
// on another thread does not end, so the interpreter waits for them at exit (an atexit
// handler). Never destroyed: a detached thread may still use it during the exit.
struct Detached {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
};

Detached& detached_constructions()
{
    static Detached* d = new Detached;
    return *d;
}

void wait_for_detached_constructions()
{
    py::gil_scoped_release nogil;
    Detached& d = detached_constructions();
    std::unique_lock<std::mutex> hold(d.lock);
    d.done.wait(hold, [&d] { return d.running == 0; });
}

std::unique_ptr<Model> make_model(int imax, int lmax, const std::string& rescattering, int nodes,
                                  double M, double m_charged, double m_neutral,
                                  const std::array<int, 3>& charges, const std::string& solver,
                                  int order, int threads, const std::map<int, double>& pipi_shifts,
                                  py::object progress)
{
    ModelOptions o;
    o.imax = imax;
    o.lmax = lmax;
    o.rescattering = rescattering;
    o.nodes = nodes;
    o.M = M;
    o.m_charged = m_charged;
    o.m_neutral = m_neutral;
    o.charges = charges;
    o.solver = solver;
    o.order = order;
    o.threads = threads;
    o.pipi_shifts = pipi_shifts;
    // Options refused before any thread is started.
    const std::string why = pipidecay::option_refusal(o);
    if (!why.empty()) throw std::invalid_argument(why);

    const auto job = std::make_shared<Construction>();
    job->callback = std::move(progress);
    const bool with_progress = !job->callback.is_none();
    // The std::function copies hold the shared state only: no Python reference counts
    // are touched without the GIL.
    o.stop = [job]() { return job->stop.load(std::memory_order_relaxed); };
    if (with_progress) {
        o.progress = [job](double fraction, const std::string& stage) {
            py::gil_scoped_acquire gil;
            if (job->abandoned || job->callback_error) return;
            try {
                job->callback(fraction, stage);
            } catch (...) {
                job->callback_error = std::current_exception();
            }
        };
    }

    PyObject* signal_type = nullptr;
    PyObject* signal_value = nullptr;
    PyObject* signal_trace = nullptr;
    bool signalled = false;
    {
        py::gil_scoped_release nogil;
        std::thread worker([job, o]() {
            std::unique_ptr<Model> model;
            std::exception_ptr error;
            try {
                model = std::make_unique<Model>(o);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> hold(job->lock);
            job->model = std::move(model);
            job->error = error;
            job->finished = true;
            job->finished_cv.notify_all();
            if (job->detached) {
                Detached& d = detached_constructions();
                std::lock_guard<std::mutex> count(d.lock);
                --d.running;
                d.done.notify_all();
            }
        });
        std::unique_lock<std::mutex> wait(job->lock);
        while (!job->finished_cv.wait_for(wait, std::chrono::milliseconds(50),
                                          [&job] { return job->finished; })) {
            wait.unlock();
            {
                py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() != 0) {
                    PyErr_Fetch(&signal_type, &signal_value, &signal_trace);
                    signalled = true;
                }
            }
            wait.lock();
            if (signalled) break;
        }
        if (signalled) {
            job->stop.store(true);
            job->finished_cv.wait_for(wait, std::chrono::seconds(1), [&job] { return job->finished; });
        }
        const bool done = job->finished;
        if (!done) {
            job->detached = true;
            Detached& d = detached_constructions();
            std::lock_guard<std::mutex> count(d.lock);
            ++d.running;
        }
        wait.unlock();
        if (done) {
            worker.join();
        } else {
            {
                py::gil_scoped_acquire gil;
                job->abandoned = true;
            }
            worker.detach();
        }
    }
    if (signalled) {
        // The Python objects of the job are released here, with the GIL; a thread left
        // running holds only the shared state.
        const py::object callback = std::move(job->callback);
        PyErr_Restore(signal_type, signal_value, signal_trace);
        throw py::error_already_set();
    }
    const py::object callback = std::move(job->callback);
    if (job->error) std::rethrow_exception(job->error);
    if (job->callback_error) std::rethrow_exception(job->callback_error);
    return std::move(job->model);
}

py::array_t<complex> basis(const Model& m, const RealArray& x, const RealArray& y)
{
    require_same_size(x, y);
    const std::size_t n = flat_size(x);
    const std::size_t k = m.channels().size();
    py::array_t<complex> out({n, k});
    const double* px = x.data();
    const double* py_ = y.data();
    complex* po = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        m.basis(px, py_, n, po);
    }
    return out;
}

py::array_t<complex> amplitude(const Model& m, const RealArray& x, const RealArray& y,
                               const std::vector<double>& a)
{
    require_same_size(x, y);
    if (a.size() != m.channels().size())
        throw std::invalid_argument("the coefficient vector holds " + std::to_string(a.size()) +
                                    " values, the model has " +
                                    std::to_string(m.channels().size()) + " channels");
    const std::size_t n = flat_size(x);
    py::array_t<complex> out(n);
    const double* px = x.data();
    const double* py_ = y.data();
    complex* po = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        m.amplitude(px, py_, n, a, po);
    }
    return out;
}

py::array_t<bool> inside(const Model& m, const RealArray& x, const RealArray& y)
{
    require_same_size(x, y);
    const std::size_t n = flat_size(x);
    py::array_t<bool> out(n);
    const double* px = x.data();
    const double* py_ = y.data();
    bool* po = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (std::size_t p = 0; p < n; ++p) po[p] = m.inside(px[p], py_[p]);
    }
    return out;
}

// (s, t, u) as an array of shape (n, 3).
py::array_t<double> stu(const Model& m, const RealArray& x, const RealArray& y)
{
    require_same_size(x, y);
    const std::size_t n = flat_size(x);
    py::array_t<double> out({n, std::size_t{3}});
    const double* px = x.data();
    const double* py_ = y.data();
    double* po = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (std::size_t p = 0; p < n; ++p) {
            const pipidecay::Mandelstam v = m.stu(px[p], py_[p]);
            po[3 * p] = v.s;
            po[3 * p + 1] = v.t;
            po[3 * p + 2] = v.u;
        }
    }
    return out;
}

// (xlo, xhi) at each y as an array of shape (n, 2).
py::array_t<double> x_range(const Model& m, const RealArray& y)
{
    const std::size_t n = flat_size(y);
    py::array_t<double> out({n, std::size_t{2}});
    const double* py_ = y.data();
    double* po = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (std::size_t p = 0; p < n; ++p) {
            const std::pair<double, double> r = m.x_range(py_[p]);
            po[2 * p] = r.first;
            po[2 * p + 1] = r.second;
        }
    }
    return out;
}

py::array_t<complex> ghat(const Model& m, const RealArray& s, const std::pair<int, int>& source,
                          const std::pair<int, int>& target)
{
    const std::size_t n = flat_size(s);
    py::array_t<complex> out(n);
    const double* ps = s.data();
    complex* po = out.mutable_data();
    const Channel from = channel_of(source);
    const Channel to = channel_of(target);
    {
        py::gil_scoped_release nogil;
        for (std::size_t p = 0; p < n; ++p) po[p] = m.ghat(ps[p], from, to);
    }
    return out;
}

py::array_t<double> as_array(const std::vector<double>& v)
{
    py::array_t<double> out(v.size());
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

py::array_t<double> coefficients_table(const Model& m, const RealArray& table)
{
    if (table.ndim() != 2)
        throw std::invalid_argument("a coefficient table a[I][L] has two dimensions, not " +
                                    std::to_string(table.ndim()));
    return as_array(m.coefficients(table.data(), static_cast<int>(table.shape(0)),
                                   static_cast<int>(table.shape(1))));
}

}  // namespace

PYBIND11_MODULE(_core, mod)
{
    py::module_::import("atexit").attr("register")(py::cpp_function(&wait_for_detached_constructions));
    mod.doc() =
        "Compiled core of pipidecay: the decay amplitude model on flat arrays. Use the\n"
        "package's Model class, which adds broadcasting and the coefficient forms.";

    py::class_<Model>(mod, "Model",
                      "Decay amplitude model; every precomputation is done by the constructor.")
        .def(py::init(&make_model), py::arg("imax"), py::arg("lmax"), py::arg("rescattering"),
             py::arg("nodes"), py::arg("M"), py::arg("m_charged"), py::arg("m_neutral"),
             py::arg("charges"), py::arg("solver"), py::arg("order"), py::arg("threads"),
             py::arg("pipi_shifts"), py::arg("progress"),
             "Validates the options (ValueError with the reason) and precomputes the model;\n"
             "progress is None or callable(fraction, stage).")
        .def_property_readonly(
            "channels",
            [](const Model& m) {
                std::vector<std::pair<int, int>> out;
                for (const Channel& c : m.channels()) out.emplace_back(c.I, c.L);
                return out;
            },
            "Contributing channels (I, L), in the order of every coefficient vector.")
        .def_property_readonly("three_body", &Model::three_body,
                               "True for three-body rescattering.")
        .def_property_readonly("masses", &Model::masses, "Pion masses (m1, m2, m3), GeV.")
        .def("basis", &basis, py::arg("x"), py::arg("y"),
             "Amplitude of each channel at the points (x[p], y[p]): complex array (n, channels).")
        .def("amplitude", &amplitude, py::arg("x"), py::arg("y"), py::arg("a"),
             "sum_k a[k] basis_k at the points (x[p], y[p]); a aligned with channels.")
        .def("inside", &inside, py::arg("x"), py::arg("y"),
             "Whether each point lies in the decay region: bool array (n,).")
        .def("stu", &stu, py::arg("x"), py::arg("y"),
             "Invariants (s, t, u) of each point, GeV^2: array (n, 3).")
        .def("ghat", &ghat, py::arg("s"), py::arg("source"), py::arg("target"),
             "G^ of component target for source channel source at each s: complex array (n,).")
        .def("x_range", &x_range, py::arg("y"),
             "Range (xlo, xhi) of x on the plot at each y: array (n, 2).")
        .def("y_range", &Model::y_range, "Range (ymin, ymax) of y on the plot.")
        .def_property_readonly("kinks", &Model::kinks,
                               "Values of s, t, u across which |A|^2 is not smooth.")
        .def_property_readonly("grid_low", &Model::grid_low, "Lowest grid node, GeV^2.")
        .def_property_readonly("grid_high", &Model::grid_high, "Highest grid node, GeV^2.")
        .def_property_readonly("subtraction_point", &Model::subtraction_point,
                               "Subtraction point of the integral equation, GeV^2.")
        .def_property_readonly("sfitmin", &Model::sfitmin, "Lower end of the tail fit, GeV^2.")
        .def_property_readonly("sfitmax", &Model::sfitmax, "Upper end of the tail fit, GeV^2.")
        .def_property_readonly("error_estimate", &Model::error_estimate,
                               "Estimated error of G^ (converged solver), else 0.")
        .def(
            "coefficients_aligned",
            [](const Model& m, const std::vector<double>& a) {
                return as_array(m.coefficients(a));
            },
            py::arg("a"), "Coefficient vector checked against channels.")
        .def("coefficients_table", &coefficients_table, py::arg("table"),
             "Coefficient vector from a table a[I][L].")
        .def(
            "coefficients_map",
            [](const Model& m, const std::map<std::pair<int, int>, double>& a) {
                return as_array(m.coefficients(a));
            },
            py::arg("a"), "Coefficient vector from a map {(I, L): value}.");

    mod.def(
        "read_coefficient_file",
        [](const std::string& path) {
            const std::array<std::array<double, 3>, 3> a = pipidecay::read_coefficient_file(path);
            py::array_t<double> out({std::size_t{3}, std::size_t{3}});
            double* po = out.mutable_data();
            for (int i = 0; i < 3; ++i)
                for (int l = 0; l < 3; ++l) po[3 * i + l] = a[i][l];
            return out;
        },
        py::arg("path"), "The nine coefficients a[I][L] of a coefficient file: array (3, 3).");
}
