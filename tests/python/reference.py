"""Independent reference values for the tests: exact cell fractions of simple
polygons, computed by clipping the polygon to every cell (no segment walk);
and the box test mesh."""
from fractions import Fraction

import numpy as np

# Corner k of a box takes x from bit 0, y from bit 1 and z from bit 2 of k. Each
# face is a quad running counter-clockwise seen from outside.
BOX_QUADS = ((0, 4, 6, 2), (1, 3, 7, 5), (0, 1, 5, 4), (2, 6, 7, 3), (0, 2, 3, 1), (4, 5, 7, 6))


def box_corners(lo, hi):
    """The 8 corners (8 by 3, float64) of the box [lo, hi]; scalars stand for
    the same value along every axis."""
    lo, hi = np.broadcast_to(np.asarray(lo, np.float64), 3), np.broadcast_to(hi, 3)
    bits = (np.arange(8)[:, None] >> np.arange(3)) & 1
    return np.where(bits == 1, hi, lo).astype(np.float64)


def box_mesh(lo, hi):
    """The box [lo, hi] as (corners 8 by 3 float64, triangles 12 by 3 uint32),
    two triangles per face with (B - A) x (C - A) pointing outward."""
    triangles = [t for a, b, c, d in BOX_QUADS for t in ((a, b, c), (a, c, d))]
    return box_corners(lo, hi), np.array(triangles, np.uint32)


def clip_polygon(poly, axis, level, keep_below):
    """Clip a closed polygon (k by 2) to coordinate <= level (or >= level)."""
    if len(poly) == 0:
        return poly
    out = []
    n = len(poly)
    for i in range(n):
        p, q = poly[i], poly[(i + 1) % n]
        dp, dq = p[axis] - level, q[axis] - level
        if not keep_below:
            dp, dq = -dp, -dq
        if dp <= 0:
            out.append(p)
        if (dp <= 0) != (dq <= 0):
            t = dp / (dp - dq)
            out.append(p + (q - p) * t)
    return np.array(out).reshape(-1, 2)


def signed_area(poly):
    """Shoelace area: positive for counter-clockwise polygons."""
    if len(poly) < 3:
        return 0.0
    x, y = poly[:, 0], poly[:, 1]
    return 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def cell_fractions(polygon, n_x, n_y, exact=False):
    """Signed covered fraction of every cell of the (n_x, n_y) grid over
    [-1, 1]^2, x along axis 0, for the closed polygon (k by 2, float64).
    Only the part of the polygon inside the square counts. With `exact` the
    clipping runs in rational arithmetic on the polygon's float values, so
    vertices of any magnitude give the fractions rounded once."""
    if exact:
        poly = np.array([[Fraction(float(c)) for c in p] for p in polygon], dtype=object)
        dx, dy = Fraction(2, n_x), Fraction(2, n_y)
        out = np.zeros((n_x, n_y))
        for i in range(n_x):
            strip = clip_polygon(clip_polygon(poly, 0, i * dx - 1, False), 0, (i + 1) * dx - 1,
                                 True)
            for j in range(n_y):
                piece = clip_polygon(clip_polygon(strip, 1, j * dy - 1, False), 1,
                                     (j + 1) * dy - 1, True)
                if len(piece) >= 3:
                    x, y = piece[:, 0], piece[:, 1]
                    twice = np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y)
                    out[i, j] = float(twice / (2 * dx * dy))
        return out
    poly = np.asarray(polygon, np.float64)
    dx, dy = 2.0 / n_x, 2.0 / n_y
    out = np.zeros((n_x, n_y))
    for i in range(n_x):
        x0, x1 = i * dx - 1, (i + 1) * dx - 1
        strip = clip_polygon(clip_polygon(poly, 0, x0, False), 0, x1, True)
        if len(strip) < 3:
            continue
        for j in range(n_y):
            y0, y1 = j * dy - 1, (j + 1) * dy - 1
            piece = clip_polygon(clip_polygon(strip, 1, y0, False), 1, y1, True)
            out[i, j] = signed_area(piece) / (dx * dy)
    return out


def loop_segments(n):
    """Segments (n by 2, uint32) closing the loop 0 -> 1 -> ... -> n-1 -> 0."""
    i = np.arange(n, dtype=np.uint32)
    return np.stack([i, (i + 1) % n], axis=1).astype(np.uint32)


def random_star_polygon(rng, n=12, center=(0.0, 0.0), r_min=0.2, r_max=0.8):
    """A random simple polygon, counter-clockwise: star-shaped around `center`."""
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(r_min, r_max, n)
    return np.stack([center[0] + radii * np.cos(angles), center[1] + radii * np.sin(angles)], 1)
