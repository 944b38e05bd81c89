// The flame graph's controls: a click on a box zooms to it, "Reset zoom"
// undoes that, "Search" highlights the boxes whose names match and sums
// their share, and hovering a box shows its figures at the foot.
(function () {
  "use strict";
  var svg = document.documentElement;
  var width = +svg.getAttribute("data-width");
  var margin = +svg.getAttribute("data-margin");
  var total = +svg.getAttribute("data-total");
  var boxes = Array.prototype.slice.call(document.querySelectorAll("g.f"));
  var details = document.getElementById("details");
  var matched = document.getElementById("matched");
  var reset = document.getElementById("reset");
  var searchButton = document.getElementById("search");
  var scale = (width - 2 * margin) / total;

  function figures(g) {
    return {
      start: +g.getAttribute("data-start"), count: +g.getAttribute("data-n"),
      depth: +g.getAttribute("data-depth"), name: g.getAttribute("data-name")
    };
  }

  function share(count) {
    return (100 * count / total).toFixed(2) + " %";
  }

  function label(g, w) {
    var text = g.querySelector("text");
    var name = figures(g).name;
    var chars = Math.floor((w - 4) / 6.5);
    text.textContent = chars < 3 ? "" :
      (name.length <= chars ? name : name.slice(0, chars - 2) + "..");
  }

  function place(g, x, w) {
    var rect = g.querySelector("rect");
    rect.setAttribute("x", x.toFixed(1));
    rect.setAttribute("width", Math.max(w, 0).toFixed(1));
    g.querySelector("text").setAttribute("x", (x + 2).toFixed(1));
    label(g, w);
  }

  // Zoom to one box: what it holds fills the width, the boxes below it
  // (its callers) span the width faded, and the rest is hidden.
  function zoom(target) {
    var t = figures(target);
    var factor = (width - 2 * margin) / (t.count * scale);
    boxes.forEach(function (g) {
      var f = figures(g);
      var inside = f.depth >= t.depth && f.start >= t.start &&
        f.start + f.count <= t.start + t.count;
      var below = f.depth < t.depth && f.start <= t.start &&
        f.start + f.count >= t.start + t.count;
      g.style.display = inside || below ? "" : "none";
      g.classList.toggle("parent", below);
      if (inside) {
        place(g, margin + (f.start - t.start) * scale * factor, f.count * scale * factor);
      } else if (below) {
        place(g, margin, width - 2 * margin);
      }
    });
    svg.setAttribute("data-zoomed", t.name);
    reset.style.display = "";
  }

  function unzoom() {
    boxes.forEach(function (g) {
      var f = figures(g);
      g.style.display = "";
      g.classList.remove("parent");
      place(g, margin + f.start * scale, f.count * scale);
    });
    svg.removeAttribute("data-zoomed");
    reset.style.display = "none";
  }

  // Highlights the matching boxes and sums their share, each instruction
  // once where matching boxes nest (a recursion, say).
  function search(term) {
    var re = null;
    if (term) {
      try {
        re = new RegExp(term);
      } catch (e) {
        re = new RegExp(term.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
      }
    }
    var spans = [];
    boxes.forEach(function (g) {
      var f = figures(g);
      var hit = re !== null && re.test(f.name);
      g.classList.toggle("match", hit);
      if (hit && f.depth > 0) {
        spans.push([f.start, f.start + f.count]);
      }
    });
    spans.sort(function (a, b) { return a[0] - b[0]; });
    var sum = 0, end = -1;
    spans.forEach(function (s) {
      if (s[0] >= end) {
        sum += s[1] - s[0];
        end = s[1];
      } else if (s[1] > end) {
        sum += s[1] - end;
        end = s[1];
      }
    });
    matched.textContent = re === null ? "" : "Matched: " + share(sum);
    svg.setAttribute("data-matched", re === null ? "" : String(sum));
    return sum;
  }

  boxes.forEach(function (g) {
    g.addEventListener("click", function () { zoom(g); });
    g.addEventListener("mouseover", function () {
      var f = figures(g);
      details.textContent = f.name + ": " + f.count.toLocaleString("en") +
        " instructions, " + share(f.count);
    });
    g.addEventListener("mouseout", function () { details.textContent = " "; });
  });
  reset.addEventListener("click", unzoom);
  searchButton.addEventListener("click", function () {
    var term = window.prompt("Search for (a regular expression):", "");
    search(term === null ? "" : term);
  });
  window.flame = { zoom: zoom, unzoom: unzoom, search: search };
}());
