// Geometry over points held as three consecutive doubles (x, y, z in
// angstrom): differences, squared distances, bond and torsion angles, and the
// placement of an atom from three reference atoms and internal coordinates.
// Angles are degrees in every interface.
#pragma once

extern const double PI;      // acos(-1)
extern const double radian;  // degrees per radian, 180 / PI

// out = a - b.
void xdiff(const double* a, const double* b, double* out);

// Squared distance; callers compare it with squared cut-offs.
double distance2(const double* a, const double* b);

// The angle at b between a and c, 0 to 180; 0 when a or c coincides with b.
double angle(const double* a, const double* b, const double* c);

// The dihedral a-b-c-d, -180 to 180, positive when, looking down b->c, d is
// turned clockwise from a; 0 when a-b-c or b-c-d are collinear.
double torsion(const double* a, const double* b, const double* c, const double* d);

// Places an atom at out from the reference atoms c1, c2, c3 and the internal
// coordinates zcrd = {bond length to c1, angle out-c1-c2, second angle}.
//   c1 null: the origin.  c2 null: bond along +z from c1.
//   c3 null: bond from c1 at angle zcrd[1] to c2 (zcrd[2] unused).
//   mode 0: zcrd[2] is the torsion out-c1-c2-c3.
//   mode +1/-1: zcrd[2] is the angle out-c1-c3; +1 puts the atom on the side
//     of the plane c1-c2-c3 towards (c2-c1) x (c3-c1), where
//     torsion(out, c1, c2, c3) is negative, -1 on the other side.
//   any other mode with three references: out untouched.
// Returns 0, with a message on standard error and out untouched, when the
// references give no direction: coincident reference atoms, or collinear
// ones that leave no plane for two bond angles that cannot both be met.
// Returns 1 otherwise.
int xyzatm(double* out, const double* c1, const double* c2, const double* c3,
           const double* zcrd, int mode);
